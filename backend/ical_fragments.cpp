#include "ical_fragments.h"

#include <algorithm>

#include "util/strings.h"

namespace tavrin {
namespace {

// Folded lines (a line break followed by one space) become one line again.
std::string unfold(std::string_view text) {
  std::string unfolded;
  unfolded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i).starts_with("\r\n ")) {
      i += 2;
    } else if (text.substr(i).starts_with("\n ")) {
      i += 1;
    } else {
      unfolded.push_back(text[i]);
    }
  }
  return unfolded;
}

// The unfolded text's lines, each trimmed (which also drops the CR of CR LF endings).
std::vector<std::string> unfolded_lines(std::string_view text) {
  const std::string unfolded = unfold(text);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= unfolded.size()) {
    const std::size_t end = std::min(unfolded.find('\n', start), unfolded.size());
    lines.emplace_back(trim(std::string_view(unfolded).substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

// The lines inside VEVENT components (alarms within them included), so that a rule or start
// inside a time-zone definition is never taken for the event's own.
std::vector<std::string> vevent_lines(std::string_view text) {
  std::vector<std::string> block;
  bool inside = false;
  for (std::string& line : unfolded_lines(text)) {
    if (equals_ignoring_case(line, "BEGIN:VEVENT")) {
      inside = true;
    } else if (equals_ignoring_case(line, "END:VEVENT")) {
      inside = false;
    } else if (inside) {
      block.push_back(std::move(line));
    }
  }
  return block;
}

std::optional<std::string> first_vevent_line(std::string_view text, std::string_view prefix) {
  for (std::string& line : vevent_lines(text)) {
    if (starts_with_ignoring_case(line, prefix)) return std::move(line);
  }
  return std::nullopt;
}

// Position of the first `wanted` at or after `from` that is not inside a double-quoted parameter
// value: values holding ":" or ";" must be quoted (RFC 5545 section 3.2), so a name such as
// "Lee; Ann" does not end the parameter. When a quote is left open the text is not RFC text, and
// the first `wanted` whatever the quotes is the best reading.
std::size_t find_unquoted(std::string_view text, char wanted, std::size_t from = 0) {
  bool quoted = false;
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '"') {
      quoted = !quoted;
    } else if (text[i] == wanted && !quoted) {
      return i;
    }
  }
  return quoted ? text.find(wanted, from) : std::string_view::npos;
}

std::vector<std::string_view> split_unquoted(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = find_unquoted(text, separator, start);
    pieces.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

// ROLE and PARTSTAT values as people read them: REQ-PARTICIPANT becomes "req participant".
std::string readable_parameter(std::string_view value) {
  std::string text = ascii_lower(value);
  std::replace(text.begin(), text.end(), '-', ' ');
  return text;
}

std::string without_quotes(std::string_view value) {
  const auto first = value.find_first_not_of('"');
  if (first == std::string_view::npos) return {};
  return std::string(value.substr(first, value.find_last_not_of('"') - first + 1));
}

OutlookAttendee parse_attendee_line(std::string_view line) {
  OutlookAttendee attendee{"", "", "", ""};
  const std::size_t last_colon = line.rfind(':');
  if (last_colon != std::string_view::npos) attendee.email = std::string(line.substr(last_colon + 1));

  const std::string_view parameters = line.substr(0, find_unquoted(line, ':'));
  for (std::string_view piece : split_unquoted(parameters, ';')) {
    if (starts_with_ignoring_case(piece, "CN=")) {
      attendee.name = without_quotes(piece.substr(3));
    } else if (starts_with_ignoring_case(piece, "ROLE=")) {
      attendee.role = readable_parameter(piece.substr(5));
    } else if (starts_with_ignoring_case(piece, "PARTSTAT=")) {
      attendee.status = readable_parameter(piece.substr(9));
    }
  }
  return attendee;
}

std::optional<std::string> tzid_parameter(std::string_view line) {
  const std::string lowered = ascii_lower(line);
  const std::size_t found = lowered.find(";tzid=");
  if (found == std::string::npos) return std::nullopt;
  const std::string_view value = line.substr(found + 6);
  if (value.starts_with('"')) {
    return std::string(value.substr(1, value.find('"', 1) - 1));
  }
  return std::string(value.substr(0, value.find_first_of(";:")));
}

// A date or date-time property's TZID and the value after its last colon (a zone name may hold
// colons only when quoted, and a value never does).
IcalStart time_property(std::string_view line) {
  IcalStart time;
  time.timezone = tzid_parameter(line);
  if (const std::size_t colon = line.rfind(':'); colon != std::string_view::npos) {
    time.value = std::string(line.substr(colon + 1));
  }
  return time;
}

// The property's name followed by its parameters or its value, so that EXDATE is not EXDATES.
bool is_property(std::string_view line, std::string_view name) {
  return starts_with_ignoring_case(line, name) && line.size() > name.size() &&
         (line[name.size()] == ';' || line[name.size()] == ':');
}

// Every value of a (comma-separated) date or date-time list, each carrying its line's zone as
// "TZID=<zone>:<value>", so that the texts keep their meaning apart from the line. None when the
// line has no colon.
std::vector<std::string> time_texts(std::string_view line) {
  const IcalStart time = time_property(line);
  std::vector<std::string> texts;
  if (!time.value) return texts;
  const std::string prefix = time.timezone ? "TZID=" + *time.timezone + ":" : "";
  std::string_view values = *time.value;
  while (true) {
    const std::size_t comma = values.find(',');
    texts.push_back(prefix + std::string(values.substr(0, comma)));
    if (comma == std::string_view::npos) return texts;
    values.remove_prefix(comma + 1);
  }
}

}  // namespace

std::vector<OutlookAttendee> parse_attendees_from_ical(std::string_view ical) {
  std::vector<OutlookAttendee> attendees;
  if (ical.empty()) return attendees;
  for (const std::string& line : unfolded_lines(ical)) {
    if (starts_with_ignoring_case(line, "ATTENDEE")) attendees.push_back(parse_attendee_line(line));
  }
  return attendees;
}

std::optional<std::string> extract_rrule(std::string_view ical) {
  if (ical.empty()) return std::nullopt;
  const auto line = first_vevent_line(ical, "RRULE:");
  if (!line) return std::nullopt;
  return line->substr(6);
}

IcalStart extract_ical_dtstart(std::string_view ical) {
  if (ical.empty()) return {};
  const auto line = first_vevent_line(ical, "DTSTART");
  if (!line) return {};
  return time_property(*line);
}

std::optional<std::string> extract_ical_recurrence_id(std::string_view ical) {
  for (const std::string& line : vevent_lines(ical)) {
    if (!is_property(line, "RECURRENCE-ID")) continue;
    std::vector<std::string> texts = time_texts(line);
    return texts.empty() ? std::nullopt : std::optional(std::move(texts.front()));
  }
  return std::nullopt;
}

std::vector<std::string> extract_ical_exdates(std::string_view ical) {
  std::vector<std::string> exdates;
  for (const std::string& line : vevent_lines(ical)) {
    if (!is_property(line, "EXDATE")) continue;
    for (std::string& text : time_texts(line)) exdates.push_back(std::move(text));
  }
  return exdates;
}

std::optional<std::string> extract_ical_uid(std::string_view ical) {
  if (ical.empty()) return std::nullopt;
  const auto line = first_vevent_line(ical, "UID:");
  if (!line) return std::nullopt;
  return line->substr(4);
}

}  // namespace tavrin
