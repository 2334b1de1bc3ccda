// The New Outlook reader process: tavrin-backend started with --native-reader reads one clone of
// New Outlook's local store through Outlook's own framework HxCore and prints what it found as
// one line of JSON, the native snapshot. It also owns the stable identities of New Outlook
// calendars and events.
//
// A reader process lives for one read and is never reused, because HxCore can be initialised only
// once per process:
//
//   command line read ──(malformed: exit 2, nothing on standard output)
//     → guard: TAVRIN_NATIVE_SNAPSHOT names the --snapshot folder, links resolved
//     → framework loaded, delegate class defined, preferences made
//     → HxCore initialised on the snapshot folder
//     → calendars, then appointments read
//     → HxCore un-initialised, subsequent loads made to fail
//     → snapshot printed, exit 0
//
// Invariants: (1) HxCore never runs on a folder that the parent did not create; (2) HxCore is
// never handed an object with which it could sign in, reach the network or migrate the store;
// (3) once initialised, HxCore is un-initialised on every path out of the read; (4) any failure
// prints the failure document {"error": text} and exits 1; (5) nothing else reaches standard
// output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"

namespace tavrin {

inline constexpr const char* NATIVE_SNAPSHOT_VARIABLE = "TAVRIN_NATIVE_SNAPSHOT";

// The UID that all instances of one series share. Trimmed text that begins (in any letter case)
// with the hex of the global-object-id class bytes is decoded: an embedded "vCal-Uid" UID gives
// that UID without trailing NUL bytes; otherwise the bytes with the instance date (bytes 16 to 19)
// zeroed, as upper-case hex. Text that does not decode to at least 40 bytes, an embedded UID that
// is not UTF-8, and any other text give the trimmed text.
std::string clean_uid(std::string_view uid);

// A negative id that stays the same for one account (in any letter case) and one calendar server
// id (lower-case hex): the first 48 bits of SHA-256 over "account\0server_id", negated.
std::int64_t calendar_id(std::string_view account, std::string_view server_id);

// "hx:" + SHA-256 of the canonical JSON of [calendar, clean uid, original start] for an instance
// of a series, or [calendar, uid, "single"] for a single event. Throws AppError "Outlook event has
// no stable identity; sync stopped." for an empty uid, or a recurring event without original
// start.
std::string event_id(std::int64_t calendar, std::string_view uid,
                     const std::optional<std::string>& original_start, bool recurring);

// The reader process's entry, given the arguments without the program name: prints the native
// snapshot and returns 0, or prints the failure document and returns 1; a malformed command line
// returns 2 with a message on standard error only.
int worker_main(const std::vector<std::string>& arguments, const EnvironmentLookup& environment);

}  // namespace tavrin
