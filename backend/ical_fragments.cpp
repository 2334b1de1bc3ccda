#include "ical_fragments.h"

#include <algorithm>

#include "util/strings.h"

namespace tavrin {
namespace {

// Folded lines (a line break, LF or CR LF, followed by one space) become one line again. Copied
// line by line: every event's text passes here on every read.
std::string unfold(std::string_view text) {
  std::string unfolded;
  unfolded.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t newline = text.find('\n'); newline != std::string_view::npos;
       newline = text.find('\n', newline + 1)) {
    if (newline + 1 >= text.size() || text[newline + 1] != ' ') continue;
    const std::size_t end = newline > start && text[newline - 1] == '\r' ? newline - 1 : newline;
    unfolded.append(text.substr(start, end - start));
    start = newline + 2;
    newline = start - 1;  // a fold's space never starts another fold
  }
  unfolded.append(text.substr(start));
  return unfolded;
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

// One pass over an event's lines: what was found so far, and whether the line is inside a VEVENT
// (so that a rule or start inside a time-zone definition is never taken for the event's own).
class FactsScan {
 public:
  // `line` is one unfolded line, trimmed (which also drops the CR of CR LF endings).
  void take(std::string_view line) {
    if (starts_with_ignoring_case(line, "ATTENDEE")) {
      facts_.attendees.push_back(parse_attendee_line(line));
    }
    if (equals_ignoring_case(line, "BEGIN:VEVENT")) {
      inside_event_ = true;
    } else if (equals_ignoring_case(line, "END:VEVENT")) {
      inside_event_ = false;
    } else if (inside_event_) {
      take_event_line(line);
    }
  }

  IcalFacts facts() && { return std::move(facts_); }

 private:
  void take_event_line(std::string_view line) {
    if (!facts_.rrule && starts_with_ignoring_case(line, "RRULE:")) {
      facts_.rrule = std::string(line.substr(6));
    }
    if (!facts_.uid && starts_with_ignoring_case(line, "UID:")) {
      facts_.uid = std::string(line.substr(4));
    }
    if (!start_seen_ && starts_with_ignoring_case(line, "DTSTART")) {
      facts_.start = time_property(line);
      start_seen_ = true;
    }
    if (!recurrence_id_seen_ && is_property(line, "RECURRENCE-ID")) {
      std::vector<std::string> texts = time_texts(line);
      if (!texts.empty()) facts_.recurrence_id = std::move(texts.front());
      recurrence_id_seen_ = true;
    }
    if (is_property(line, "EXDATE")) {
      for (std::string& text : time_texts(line)) facts_.exdates.push_back(std::move(text));
    }
  }

  IcalFacts facts_;
  bool inside_event_ = false;
  bool start_seen_ = false;
  bool recurrence_id_seen_ = false;
};

}  // namespace

IcalFacts read_ical_facts(std::string_view ical) {
  FactsScan scan;
  const std::string unfolded = unfold(ical);
  std::string_view rest = unfolded;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    scan.take(trim(rest.substr(0, end)));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return std::move(scan).facts();
}

}  // namespace tavrin
