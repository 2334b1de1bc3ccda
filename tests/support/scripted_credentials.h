// Credentials of a signed-in account for clients that talk to scripted answers: an access token
// valid for an hour, renewable at TOKEN_URI.
#pragma once

#include <chrono>
#include <string>

#include "google_credentials.h"

namespace tavrin::test {

inline constexpr const char* TOKEN_URI = "https://oauth2.example.test/token";

inline std::chrono::sys_seconds now_seconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

inline GoogleCredentials fresh_credentials() {
  GoogleCredentials credentials;
  credentials.token = "access-1";
  credentials.refresh_token = "refresh-secret";
  credentials.token_uri = TOKEN_URI;
  credentials.client_id = "client-1";
  credentials.client_secret = "client-secret";
  credentials.scopes = {std::string(CALENDAR_SCOPE)};
  credentials.expiry = now_seconds() + std::chrono::hours(1);
  return credentials;
}

}  // namespace tavrin::test
