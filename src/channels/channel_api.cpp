#include "channels/channel_api.h"

#include <boost/beast/http/status.hpp>
#include <cctype>

#include "cloud/rest.h"
#include "core/json_read.h"
#include "core/log_targets.h"
#include "core/logging.h"
#include "core/utf8.h"
#include "net/http_client.h"

namespace zorvane::channels {

namespace json = boost::json;

namespace {

using GrantResult = boost::system::result<ChannelGrant, std::string>;

GrantResult missing(std::string_view what) {
  return GrantResult(boost::system::in_place_error,
                     fmt::format("missing or invalid member \"{}\"", what));
}

// Stops at the first member that is missing or not a string and names it in the error. The
// pointers refer into the parsed document, while the strings are moved into the grant, which
// therefore does not depend on the document.
GrantResult read_grant(const json::value& v) {
  const json::object* o = v.if_object();
  if (o == nullptr) return GrantResult(boost::system::in_place_error, "a grant is not an object");
  auto url = string_member(*o, "url");
  if (!url) return missing("url");
  auto name = string_member(*o, "channelName");
  if (!name) return missing("channelName");
  const json::object* kind = object_member(*o, "channelType");
  if (kind == nullptr) return missing("channelType");
  auto type = string_member(*kind, "type");
  if (!type) return missing("type");
  auto program_id = string_member(*kind, "programId");
  if (!program_id) return missing("programId");
  return ChannelGrant{std::move(*url), std::move(*name),
                      ChannelType{std::move(*type), std::move(*program_id)}};
}

// Text of an error body in the charset its Content-Type names (UTF-8 when none).
std::string body_text(const net::HttpResponse& response) {
  auto content_type = response.header("Content-Type").value_or("");
  std::string lower;
  // The cast to unsigned char is required: tolower is undefined for negative values, which plain
  // char can hold for bytes from 0x80 up.
  for (char c : content_type)
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("charset=iso-8859-1") != std::string::npos ||
      lower.find("charset=latin1") != std::string::npos) {
    std::string out;
    for (unsigned char c : response.body) {
      // Latin-1 bytes equal their code points, so those from 0x80 up become two UTF-8 bytes: 0xE9
      // gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
  return utf8_lossy(response.body);
}

}  // namespace

// One bad grant rejects the whole list, so a caller never works from a partial one. An empty array
// is a valid reply with no grants.
boost::system::result<std::vector<ChannelGrant>, std::string> parse_channel_grants(
    std::string_view body) {
  auto doc = parse_json_strict(body);
  if (!doc) return doc.error();
  const json::array* list = doc->if_array();
  if (list == nullptr) return std::string("expected a JSON array of channel grants");
  std::vector<ChannelGrant> grants;
  grants.reserve(list->size());
  for (const auto& item : *list) {
    auto grant = read_grant(item);
    if (!grant) return grant.error();
    grants.push_back(std::move(*grant));
  }
  return grants;
}

ChannelApiClient::ChannelApiClient(const AgentConfig& config, std::string api_base_url)
    : base_url_(std::move(api_base_url)),
      agent_id_(config.get_agent_id()),
      agent_secret_(config.get_agent_secret()) {}

awaitable<std::optional<std::vector<ChannelGrant>>> ChannelApiClient::get_channel_grants() {
  cloud::RestRequest request;
  request.path = std::string(kChannelGrantsPath);
  request.agent_id_header = "Agent-ID";
  request.content_type = false;
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kChannelGrantsLimit);
  cloud::RestCaller caller{base_url_, agent_id_, agent_secret_};
  auto op = cloud::send_rest_request(std::move(caller), std::move(request));
  auto reply = co_await std::move(op);
  auto refused = [](unsigned status, const std::string& body) {
    auto reason =
        boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    log::error(kChannelApiTarget,
               "Get channel grants API call failed with status {} {}: Response body: {}", status,
               std::string_view(reason.data(), reason.size()), body);
  };
  if (!reply) {
    // A body lost after the head is a failed read of a reply, not a failed send; a refusal
    // stays a refusal, with the body it could not give.
    const auto status = reply.error().status;
    if (status && *status >= 200 && *status <= 299) {
      log::error(kChannelApiTarget, "Failed to deserialize response: {}", reply.error().message);
    } else if (status) {
      refused(*status, std::string());
    } else {
      log::error(kChannelApiTarget, "Failed to send request: {}", reply.error().message);
    }
    co_return std::nullopt;
  }
  if (reply->status >= 200 && reply->status <= 299) {
    auto grants = parse_channel_grants(reply->body);
    if (!grants) {
      log::error(kChannelApiTarget, "Failed to deserialize response: {}", grants.error());
      co_return std::nullopt;
    }
    co_return std::move(*grants);
  }
  refused(reply->status, body_text(*reply));
  co_return std::nullopt;
}

}  // namespace zorvane::channels
