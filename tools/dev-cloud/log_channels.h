#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dev-cloud/server.h"

namespace zorvane::devcloud {

// Program log channels as the cloud serves them: a WebSocket endpoint (ws:// or wss://
// with a certificate) per channel name at /channels/<name>. Every text frame is recorded
// with its arrival time; a channel can be made silent (no pongs), send text or binary
// frames, or drop its connections.
class LogChannels {
 public:
  struct Frame {
    std::string text;
    std::chrono::system_clock::time_point arrived;
  };
  // One log payload, decoded.
  struct LogPayload {
    std::string body;
    std::optional<std::int64_t> created_at;  // nanoseconds; none for null
  };

  // Plain ws:// without a certificate.
  explicit LogChannels(std::optional<CertAndKey> certificate = std::nullopt);
  ~LogChannels();

  std::string url(const std::string& channel) const;

  // Stops answering pings (also on connections opened later); false answers again.
  void set_silent(const std::string& channel, bool silent);
  void send_text(const std::string& channel, const std::string& text);
  void send_binary(const std::string& channel, const std::string& bytes);
  // Cuts every open connection of the channel.
  void drop(const std::string& channel);

  // Connections accepted for the channel so far, and those still open.
  std::size_t connections(const std::string& channel) const;
  std::size_t open_connections(const std::string& channel) const;
  std::size_t pings(const std::string& channel) const;
  std::vector<Frame> frames(const std::string& channel) const;
  // Every text frame read as a log payload; frames that are not one are left out.
  std::vector<LogPayload> payloads(const std::string& channel) const;
  static std::optional<LogPayload> decode(const std::string& text);

  Server& server() { return server_; }

 private:
  std::vector<std::shared_ptr<WsSession>> sessions(const std::string& channel) const;

  mutable std::mutex mutex_;
  std::map<std::string, bool> silent_;
  std::map<std::string, std::vector<Frame>> frames_;
  std::map<std::string, std::vector<std::shared_ptr<WsSession>>> sessions_;
  Server server_;
};

// One grant of the channel-grants reply.
struct Grant {
  std::string url;
  std::string channel_name;
  std::string program_id;
  std::string type = "program-log-channel";
};
std::string grants_body(const std::vector<Grant>& grants);

}  // namespace zorvane::devcloud
