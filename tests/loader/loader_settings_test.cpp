/*
 * Checks how ReadLoaderSettings turns environment variables into settings, with a map in place of
 * the real environment. One test covers the defaults and a full set of other values, the other the
 * exact message for each refused value.
 */
#include "loader/loader_settings.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace mapkeeper {
namespace {

// The lookup returns null for a name not in the map, as getenv does for an unset variable. The
// returned pointers point into vars, which outlives the call.
Result<LoaderSettings> With(const std::map<std::string, std::string>& vars) {
  return ReadLoaderSettings([&](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  });
}

TEST(LoaderSettings, DefaultsAndEmptyValuesCountAsUnset) {
  // The second round sets three variables to empty text and must give the same defaults as no
  // variables at all. An empty value is therefore not an error.
  for (const auto& vars : {std::map<std::string, std::string>{},
                           {{"OVERPASS_UPDATES", ""}, {"OVERPASS_UPDATE_INTERVAL", ""}, {"OVERPASS_DB_ROOT", ""}}}) {
    Result<LoaderSettings> s = With(vars);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->db_root, "/db");
    EXPECT_TRUE(s->updates);
    EXPECT_EQ(s->update_interval, 0);  // by the stream
    EXPECT_TRUE(s->areas);
    EXPECT_EQ(s->area_interval, 86400);
    EXPECT_EQ(s->max_change_mb, 4096);
  }
  // Each value differs from its default, so a setting that was ignored would show. The update
  // interval of 10 is also the lowest one accepted.
  Result<LoaderSettings> s = With({{"OVERPASS_UPDATES", "off"},
                                   {"OVERPASS_UPDATE_INTERVAL", "10"},
                                   {"OVERPASS_AREAS", "off"},
                                   {"OVERPASS_AREA_INTERVAL", "3600"},
                                   {"OVERPASS_DB_ROOT", "/v"},
                                   {"OVERPASS_MAX_CHANGE_MB", "100"}});
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_FALSE(s->updates);
  EXPECT_EQ(s->update_interval, 10);
  EXPECT_FALSE(s->areas);
  EXPECT_EQ(s->area_interval, 3600);
  EXPECT_EQ(s->db_root, "/v");
  EXPECT_EQ(s->max_change_mb, 100);
}

TEST(LoaderSettings, RefusesWhatItCannotRead) {
  // 9 and 604801 lie one outside the range of 10 to 604800 seconds, which ends at seven days. "1h"
  // and "4G" show that a number with a unit is refused rather than read up to the letter, and "ON"
  // that case counts.
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"OVERPASS_UPDATES", "yes"}}, "OVERPASS_UPDATES must be \"on\" or \"off\", not \"yes\""},
      {{{"OVERPASS_AREAS", "ON"}}, "OVERPASS_AREAS must be \"on\" or \"off\", not \"ON\""},
      {{{"OVERPASS_UPDATE_INTERVAL", "1h"}},
       "OVERPASS_UPDATE_INTERVAL must be a number of seconds from 10 to 604800, not \"1h\""},
      {{{"OVERPASS_UPDATE_INTERVAL", "9"}},
       "OVERPASS_UPDATE_INTERVAL must be a number of seconds from 10 to 604800, not \"9\""},
      {{{"OVERPASS_UPDATE_INTERVAL", "604801"}},
       "OVERPASS_UPDATE_INTERVAL must be a number of seconds from 10 to 604800, not \"604801\""},
      {{{"OVERPASS_AREA_INTERVAL", "30"}},
       "OVERPASS_AREA_INTERVAL must be a number of seconds from 60 to 604800, not \"30\""},
      {{{"OVERPASS_MAX_CHANGE_MB", "4G"}},
       "OVERPASS_MAX_CHANGE_MB must be a number of megabytes from 1 to 1048576, not \"4G\""},
      {{{"OVERPASS_MAX_CHANGE_MB", "0"}},
       "OVERPASS_MAX_CHANGE_MB must be a number of megabytes from 1 to 1048576, not \"0\""},
  };
  for (const auto& [vars, error] : cases) {
    Result<LoaderSettings> s = With(vars);
    ASSERT_FALSE(s.ok()) << error;
    EXPECT_EQ(s.error().message(), error);
  }
}

}  // namespace
}  // namespace mapkeeper
