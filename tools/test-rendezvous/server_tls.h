#pragma once

// The TLS side of test-rendezvous's HTTPS listeners: the certificate and key the test made.

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "libs/base/atomic_file.h"
#include "libs/base/result.h"

namespace test_rendezvous {

// A server context from the PEM files; `what` names the options in the error.
inline base::Result<std::unique_ptr<boost::asio::ssl::context>> load_server_tls(
    const std::string& cert_file, const std::string& key_file, const std::string& what) {
  namespace asio = boost::asio;
  auto cert_pem = base::read_file(cert_file);
  auto key_pem = base::read_file(key_file);
  if (!cert_pem || !key_pem) return base::make_error("cannot read " + what);
  auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  tls->use_certificate_chain(asio::buffer(*cert_pem), ec);
  if (!ec) tls->use_private_key(asio::buffer(*key_pem), asio::ssl::context::pem, ec);
  if (ec) return base::make_error("bad TLS certificate or key: " + ec.message());
  return tls;
}

}  // namespace test_rendezvous
