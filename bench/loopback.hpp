// What the connection-heavy bench helpers (load, pressure) share: the open
// file limit, spreading connections over loopback source addresses, and a
// few small option and figure helpers.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// Raises the soft limit of open files to the hard one; returns the new soft
// limit. Every connection costs one descriptor here (and one in the service).
inline rlim_t raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

// The service limits connections per client address, so connection `index`
// comes from 127.0.0.(2 + index / perAddress): 127.0.0.1 stays free for the
// clients whose figures are measured.
inline boost::asio::ip::address_v4 sourceAddress(size_t index, size_t perAddress) {
  const size_t host = 2 + index / std::max<size_t>(perAddress, 1);
  return boost::asio::ip::make_address_v4(static_cast<boost::asio::ip::address_v4::uint_type>(
      (127u << 24) | std::min<size_t>(host, 254)));
}

// Opens `socket` and binds it to `source` (port chosen at connect, so a
// source address is not limited to one ephemeral port per socket for all
// destinations). Returns false with `error` set when that fails.
inline bool bindSource(boost::asio::ip::tcp::socket& socket, boost::asio::ip::address_v4 source,
                       boost::system::error_code& error) {
  socket.open(boost::asio::ip::tcp::v4(), error);
  if (error) return false;
#ifdef IP_BIND_ADDRESS_NO_PORT
  const int yes = 1;
  setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &yes, sizeof yes);
#endif
  socket.bind(boost::asio::ip::tcp::endpoint(source, 0), error);
  return !error;
}

// The value at quantile `q` (0..1) of `sorted`, nearest rank; 0 when empty.
inline double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

// `--name value` options: the value of `name` in argv, or `fallback`.
class Options {
 public:
  Options(int argc, char** argv) : args_(argv + 1, argv + argc) {}

  std::string text(std::string_view name, std::string fallback) const {
    for (size_t i = 0; i + 1 < args_.size(); ++i) {
      if (args_[i] == name) return args_[i + 1];
    }
    return fallback;
  }

  size_t count(std::string_view name, size_t fallback) const {
    const std::string value = text(name, "");
    return value.empty() ? fallback : std::strtoul(value.c_str(), nullptr, 10);
  }

 private:
  std::vector<std::string> args_;
};

}  // namespace bench
