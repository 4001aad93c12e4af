#pragma once

// The stand-in service: the product's whole HTTP API plus the /dev/ endpoints for tests, served
// by cpp-httplib's thread pool on a background thread. All state sits behind one mutex.

#include <expected>
#include <memory>
#include <string>

#include "options.h"

namespace devservice {

class DevService {
  public:
    explicit DevService(ServiceOptions options);
    ~DevService();
    DevService(const DevService&) = delete;
    DevService& operator=(const DevService&) = delete;

    // Loads the state file, binds and starts serving; gives the bound port.
    std::expected<int, std::string> start();
    // Ends waits of scripted delays and stalls, stops serving and joins the server thread.
    void stop();

    int port() const;
    std::string base_url() const; // http://127.0.0.1:PORT

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace devservice
