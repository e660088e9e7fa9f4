// The HTTP API: one operation per route under "/v1/api/". The Handler holds
// references to the long-lived service objects and no state of its own, so
// requests are independent and every operation may run on any thread.
#pragma once

#include "api/router.h"
#include "overpass/overpass_monitor.h"

namespace mapkeeper {

class Handler {
 public:
  // The objects must outlive the handler.
  explicit Handler(OverpassMonitor* overpass);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // GET: the monitor's status record, every field written.
  Response HandleOverpassStatus(const Request& r) const;
  // GET: {"logs": [...]}, the monitor's last log lines.
  Response HandleOverpassLogs(const Request& r) const;
  // POST: a fixed reply; the Overpass container initialises itself.
  Response HandleOverpassInit(const Request& r) const;

 private:
  OverpassMonitor* const overpass_;
};

}  // namespace mapkeeper
