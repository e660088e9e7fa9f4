// The service shell: reads the settings, builds the long-lived objects in
// order, registers the routes and serves HTTP until the process ends.

#include <malloc.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/handler.h"
#include "api/http_server.h"
#include "api/login.h"
#include "api/query_endpoints.h"
#include "api/request_guard.h"
#include "api/router.h"
#include "api/static_files.h"
#include "aria2/aria2_client.h"
#include "catalogue/catalogue.h"
#include "catalogue/region.h"
#include "common/clock.h"
#include "common/file_system.h"
#include "common/http_client.h"
#include "common/log.h"
#include "common/timers.h"
#include "gateway/forwarding.h"
#include "gateway/query_gateway.h"
#include "gateway/query_keys.h"
#include "overpass/overpass_monitor.h"
#include "region/region_manager.h"
#include "supervisord/supervisord_client.h"

namespace mk = mapkeeper;

namespace {

// Answered without a login, for the container's health check.
constexpr char kHealthPath[] = "/healthz";

// The variable's value, or "fallback" when it is unset or empty.
std::string getEnv(const char* key, const char* fallback) {
  const char* value = std::getenv(key);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// A whole number up to "max", or nothing for anything else (a sign, a
// blank, a fraction, more).
std::optional<int64_t> parseWholeNumber(const std::string& text, int64_t max) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0 || n > max) {
    return std::nullopt;
  }
  return n;
}

// A whole number of megabytes as bytes.
std::optional<int64_t> parseMegabytes(const std::string& text) {
  std::optional<int64_t> mb = parseWholeNumber(text, INT64_MAX >> 20);
  if (!mb) return std::nullopt;
  return *mb << 20;
}

// The longest a query may run: a whole number of seconds from one to a
// week.
std::optional<std::chrono::seconds> parseQuerySeconds(const std::string& text) {
  std::optional<int64_t> seconds = parseWholeNumber(text, 7 * 24 * 3600);
  if (!seconds || *seconds == 0) return std::nullopt;
  return std::chrono::seconds(*seconds);
}

// How often running downloads are checked against the free space: often
// enough that a download is stopped within seconds of aria2 learning its
// length, each check one call to aria2 and one statvfs.
constexpr std::chrono::seconds kDiskGuardInterval{2};
// How often supervisord is asked whether the dispatcher runs.
constexpr std::chrono::seconds kDispatcherCheckInterval{15};

}  // namespace

int main() {
  // Every thread that allocates would otherwise get a malloc arena of its
  // own (up to eight per core), each keeping freed memory resident; the
  // requests' allocations are short and two arenas hold them with little
  // contention.
  mallopt(M_ARENA_MAX, 2);
  // Replies' bodies (the 37 KB page, a download list of tens of kilobytes)
  // are allocated and freed with every request. With glibc's defaults the
  // freed top of a heap went back to the kernel and was faulted in again
  // by the next reply, many times a second: a third of the cost of
  // serving the page. Freed memory up to 8 MiB per arena now stays for the
  // next requests, and blocks up to 4 MiB come from the arenas (setting
  // the first fixes the second, which glibc would otherwise adapt).
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);

  const std::string aria2RPCURL = getEnv("ARIA2_RPC_URL", "ws://aria2:6800/jsonrpc");
  const std::string aria2Secret = getEnv("ARIA2_RPC_SECRET", "");
  const std::string overpassAPIURL = getEnv("OVERPASS_API_URL", "http://overpass-api:80");
  const std::string overpassDBPath = getEnv("OVERPASS_DB_PATH", "/db");
  const std::string overpassDownloadsPath = getEnv("OVERPASS_DOWNLOADS_PATH", "/downloads");
  // region.json, which may hold passwords, kept apart from the volume the
  // Overpass container shares.
  const std::string statePath = getEnv("STATE_PATH", overpassDBPath.c_str());
  const std::string supervisordURL = getEnv("SUPERVISORD_URL", "http://overpass-api:9001/RPC2");
  const std::string listenAddr = getEnv("LISTEN_ADDR", ":8080");
  const std::string extractServerURL =
      getEnv("EXTRACT_SERVER_URL", "https://download.geofabrik.de/");
  const std::string planetServerURL =
      getEnv("PLANET_SERVER_URL", "https://planet.openstreetmap.org");
  const mk::Result<std::vector<std::string>> allowedHosts =
      mk::ParseAllowedHosts(getEnv("ALLOWED_HOSTS", ""));
  if (!allowedHosts.ok()) mk::LogFatal(allowedHosts.error().message());
  const mk::Result<std::optional<mk::WebOrigin>> publicOrigin =
      mk::ParsePublicUrl(getEnv("PUBLIC_URL", ""));
  if (!publicOrigin.ok()) mk::LogFatal(publicOrigin.error().message());
  const mk::Result<std::optional<mk::LoginCredentials>> credentials =
      mk::ReadLoginSettings(getEnv("AUTH_USER", ""), getEnv("AUTH_PASSWORD", ""),
                            getEnv("AUTH_PASSWORD_FILE", ""), mk::DefaultFileSystem());
  if (!credentials.ok()) mk::LogFatal(credentials.error().message());
  const std::string minFreeText = getEnv("DOWNLOADS_MIN_FREE_MB", "");
  const std::optional<int64_t> downloadsMinFree =
      minFreeText.empty() ? mk::kDefaultDownloadsMinFree : parseMegabytes(minFreeText);
  if (!downloadsMinFree) {
    mk::LogFatal("Invalid DOWNLOADS_MIN_FREE_MB: not a whole number of megabytes");
  }

  const mk::Result<mk::UpstreamUrl> queryUpstream = mk::ParseUpstreamUrl(overpassAPIURL);
  if (!queryUpstream.ok()) mk::LogFatal(queryUpstream.error().message());
  const std::string queryLogin = getEnv("QUERY_LOGIN_REQUIRED", "false");
  if (queryLogin != "true" && queryLogin != "false") {
    mk::LogFatal("Invalid QUERY_LOGIN_REQUIRED: not true or false");
  }
  const std::string queryKeysFile = getEnv("QUERY_KEYS_FILE", "");
  std::unique_ptr<mk::QueryKeys> queryKeys;
  if (!queryKeysFile.empty()) {
    mk::Result<std::unique_ptr<mk::QueryKeys>> read =
        mk::QueryKeys::Read(queryKeysFile, mk::DefaultFileSystem());
    if (!read.ok()) mk::LogFatal(read.error().message());
    queryKeys = std::move(*read);
  }
  const std::optional<std::chrono::seconds> queryMaxDuration = parseQuerySeconds(
      getEnv("QUERY_MAX_SECONDS", std::to_string(mk::kDefaultMaxQueryDuration.count()).c_str()));
  if (!queryMaxDuration) {
    mk::LogFatal("Invalid QUERY_MAX_SECONDS: not a whole number of seconds from 1 to 604800");
  }

  // A URL that would be read otherwise than meant could send its password
  // elsewhere or have it quoted in an error: refused before anything runs.
  if (mk::Status usable = mk::SupervisordClient::CheckUrl(supervisordURL); !usable.ok()) {
    mk::LogFatal("Invalid SUPERVISORD_URL: " + usable.error().message());
  }

  // Long-lived objects, in dependency order; they live until the process ends.
  mk::Aria2Client aria2Client(aria2RPCURL, aria2Secret);
  mk::CurlHttpClient httpClient;
  mk::OverpassMonitor overpassMonitor(overpassAPIURL, overpassDBPath, overpassDownloadsPath,
                                      &httpClient, mk::DefaultFileSystem());
  mk::CurlHttpClient supervisordHttp;
  mk::SupervisordClient supervisordClient(supervisordURL, &supervisordHttp);
  // Loads the saved regions (and may write region.conf) before anything
  // is served.
  mk::RegionManager regionManager(
      overpassDBPath, overpassDownloadsPath, statePath,
      mk::RegionDefinitions(extractServerURL, planetServerURL),
      {.aria2 = &aria2Client,
       .supervisord = &supervisordClient,
       .http = &httpClient,
       .fs = mk::DefaultFileSystem()},
      mk::RegionManager::kMD5Timeout,
      {.downloads_min_free = *downloadsMinFree, .guard_interval = kDiskGuardInterval},
      {.interval = kDispatcherCheckInterval});
  mk::CountryCatalogue catalogue(extractServerURL, &httpClient, mk::SystemClock());
  mk::Handler handler(&aria2Client, &overpassMonitor, &regionManager, &catalogue);
  mk::QueryGateway queryGateway(*queryUpstream, *queryMaxDuration);

  // A page whose DNS name was re-pointed here cannot know the password:
  // with a login, any Host may be served.
  mk::RequestGuard guard(*allowedHosts, /*check_host=*/!credentials->has_value(), *publicOrigin,
                         mk::kQueryPrefixes);
  // Holds the answers to repeated failed logins back; its thread starts
  // with the first.
  mk::TimerThread timers;
  std::optional<mk::Login> login;
  std::vector<std::string> openPaths{kHealthPath};
  if (queryLogin == "false") {
    // Queries are open beside the console's login unless it is asked for:
    // few query clients can send a password.
    openPaths.insert(openPaths.end(), mk::kQueryPrefixes.begin(), mk::kQueryPrefixes.end());
  }
  if (*credentials) login.emplace(**credentials, openPaths, &timers);
  mk::Router router;
  // Requests made for other sites are refused before the login is asked:
  // they count as no failed login and bring up no login prompt.
  router.AddGuard([&guard](const mk::Request& r) { return guard.Check(r); });
  if (login) router.AddGuard([&login](const mk::Request& r) { return login->Check(r); });
  handler.Register(router);
  mk::RegisterQueries(router, &queryGateway, queryKeys.get());
  // The page and the health answer come from memory.
  router.Handle("/", mk::ServeStatic, mk::Router::Cost::kQuick);
  router.Handle(kHealthPath, mk::ServeHealth, mk::Router::Cost::kQuick);

  mk::Log("Manager starting on " + listenAddr);
  // A connection whose client logged in may stay idle for long.
  mk::HttpServer::Authenticates authenticates;
  if (login) authenticates = [&login](const mk::Request& r) { return login->Authenticates(r); };
  mk::HttpServer server(router, {}, std::move(authenticates));
  if (mk::Status s = server.Listen(listenAddr); !s.ok())
    mk::LogFatal("Server failed: " + s.error().message());
  server.Serve();
  return 0;
}
