#pragma once

// The collector unit: settings and home folder, failures, text, JSON and state files, the activity
// log, the run lock, the clock, address rules, the HTTP client, the server API, the device record,
// pairing, page fetch and packing, the collection run, the daily schedule, the notice of a failed
// daily run and the self-check. Each
// concept has its own header; this one gathers them for callers that need much of the unit.
//
// Unless an operation says otherwise it may be called from any thread.

#include "collector/activity_log.hpp"
#include "collector/address_policy.hpp"
#include "collector/api.hpp"
#include "collector/base64.hpp"
#include "collector/clock.hpp"
#include "collector/collection_run.hpp"
#include "collector/device.hpp"
#include "collector/failure.hpp"
#include "collector/home_check.hpp"
#include "collector/http.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "collector/notice.hpp"
#include "collector/packing.hpp"
#include "collector/page_fetch.hpp"
#include "collector/pairing.hpp"
#include "collector/run_lock.hpp"
#include "collector/schedule.hpp"
#include "collector/self_check.hpp"
#include "collector/settings.hpp"
#include "collector/text.hpp"
