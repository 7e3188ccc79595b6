#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "tests/support/http2_client.hpp"

namespace plovrek::testing {

// A JSON chat request body with one user message and model "auto", which holds "stream" only
// when streaming (chat_body of serve_process.hpp always writes it).
inline std::string bare_chat_body(const std::string& text, bool stream) {
  nlohmann::json body = {{"model", "auto"}, {"messages", {{{"role", "user"}, {"content", text}}}}};
  if (stream) body["stream"] = true;
  return body.dump();
}

// A chat message from the user, as a request's "messages" holds it.
inline nlohmann::json user(std::string text) {
  return {{"role", "user"}, {"content", std::move(text)}};
}

// The headers of a chat request sent over HTTP/2.
inline const Http2Client::Headers kJson = {{"content-type", "application/json"}};

}  // namespace plovrek::testing
