// A forwarded request's reply as the tunnel reads it from the service: interim answers
// skipped, the head with a 1 MiB limit, the body in fixed chunks without a limit. The
// service's bytes arrive in reads of varying size (the first input byte picks the size).
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace {

namespace http = boost::beast::http;
namespace asio = boost::asio;

// A connection whose peer sends `data` and then closes.
class ReplyStream {
 public:
  using executor_type = asio::any_io_executor;
  ReplyStream(std::string_view data, std::size_t step) : data_(data), step_(step) {}

  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    if (data_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    std::size_t n = asio::buffer_copy(buffers, asio::buffer(data_.substr(0, step_)));
    data_.remove_prefix(n);
    ec = {};
    return n;
  }
  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::string_view data_;
  std::size_t step_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t step = 1 + data[0] % 64;
  ReplyStream stream(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), step);
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  std::optional<http::response_parser<http::buffer_body>> parser;
  for (;;) {
    parser.emplace();
    parser->header_limit(1024 * 1024);
    parser->body_limit(boost::none);
    http::read_header(stream, buffer, *parser, ec);
    if (ec) return 0;
    unsigned status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
  }
  for (const auto& f : parser->get()) (void)f.value();
  (void)parser->content_length();
  // The tunnel reads 64 KiB at a time; a small odd size crosses more boundaries.
  char chunk[97];
  while (!parser->is_done()) {
    auto& body = parser->get().body();
    body.data = chunk;
    body.size = sizeof chunk;
    http::read_some(stream, buffer, *parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return 0;
  }
  (void)parser->keep_alive();
  return 0;
}
