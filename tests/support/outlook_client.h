// The two Outlook clients a job can read, as the parameter of tests that run against both.
#pragma once

#include <ostream>
#include <string>

namespace tavrin::test {

enum class Client { classic, new_outlook };

inline std::string client_name(Client client) {
  return client == Client::classic ? "ClassicOutlook" : "NewOutlook";
}

inline void PrintTo(Client client, std::ostream* out) { *out << client_name(client); }

}  // namespace tavrin::test
