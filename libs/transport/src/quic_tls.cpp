// The TLS glue of the QUIC core: the credentials with the endpoint's libp2p
// certificate, and each connection's GnuTLS session set up for QUIC with
// ALPN "libp2p" and our check of the peer's certificate.

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <deque>
#include <mutex>

#include "libp2p_tls.hpp"
#include "quic_core.hpp"

namespace cvn::transport::detail {
namespace {

// TLS 1.3 only; no middlebox compatibility mode, which QUIC forbids.
constexpr const char* tls_priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
constexpr std::string_view alpn = "libp2p";

// GnuTLS asks this once the peer's certificates are in. The libp2p checks are
// the only guard: GnuTLS itself trusts any certificate here. Runs on the
// endpoint's strand, inside ngtcp2's handling of a packet.
int verify_peer(gnutls_session_t session) noexcept {
  try {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto& c = *static_cast<connection_core*>(ref->user_data);
    unsigned int n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
    if (!certs || n != 1) {
      c.verify_failure = "the peer must present exactly one certificate";
      return -1;
    }
    auto key = verified_peer_certificates().verify({certs[0].data, certs[0].size}, std::chrono::system_clock::now());
    if (!key) {
      c.verify_failure = key.error();
      return -1;
    }
    c.remote_key = *key;
    return 0;
  } catch (...) {
    return -1;
  }
}

transport_error tls_failure(std::string what) { return io_error(io_kind::other, std::move(what)); }

}  // namespace

namespace {

transport_result<tls_credentials> make_tls_credentials(const identity::key_pair& identity) {
  auto pem = make_libp2p_certificate(identity);
  if (!pem) return unexpected(tls_failure(pem.error()));
  gnutls_certificate_credentials_t raw = nullptr;
  if (gnutls_certificate_allocate_credentials(&raw) != 0) return unexpected(tls_failure("cannot make TLS credentials"));
  tls_credentials cred(raw);
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(pem->certificate.data()),
                      static_cast<unsigned>(pem->certificate.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(pem->private_key.data()),
                     static_cast<unsigned>(pem->private_key.size())};
  if (gnutls_certificate_set_x509_key_mem(raw, &cert, &key, GNUTLS_X509_FMT_PEM) != 0)
    return unexpected(tls_failure("cannot load the TLS certificate"));
  return cred;
}

// The credentials of the identities this process dialled or listened with,
// newest last. Making them costs a P-256 key, two signatures and a PEM round
// trip, a good part of a handshake's work, and every dial makes a transport
// of its own; the libp2p handshake lets one certificate serve many
// connections, and its key never leaves the process. A process uses one
// identity; the bound only keeps a test's many small.
constexpr std::size_t max_cached_identities = 8;

struct identity_credentials {
  ed25519_public_key identity;
  shared_tls_credentials credentials;
};

}  // namespace

transport_result<shared_tls_credentials> identity_tls_credentials(const identity::key_pair& identity) {
  static std::mutex mutex;  // guards cache; held only to look up or add
  static std::deque<identity_credentials> cache;
  const ed25519_public_key key = identity.public_key();
  {
    std::lock_guard lock(mutex);
    for (const auto& c : cache)
      if (c.identity == key) return c.credentials;
  }
  auto made = make_tls_credentials(identity);
  if (!made) return unexpected(made.error());
  shared_tls_credentials shared(made->release(), gnutls_cred_free_fn{});
  std::lock_guard lock(mutex);
  // Two first dials may both have made one; the first kept serves both.
  for (const auto& c : cache)
    if (c.identity == key) return c.credentials;
  cache.push_back({key, shared});
  while (cache.size() > max_cached_identities) cache.pop_front();
  return shared;
}

transport_result<void> make_tls_session(connection_core& c) {
  gnutls_session_t session = nullptr;
  const unsigned flags = (c.is_server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
  if (gnutls_init(&session, flags) != 0) return unexpected(tls_failure("cannot make a TLS session"));
  c.tls.reset(session);
  if (gnutls_priority_set_direct(session, tls_priority, nullptr) != 0 ||
      (c.is_server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                   : ngtcp2_crypto_gnutls_configure_client_session(session)) != 0 ||
      gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, c.ep->credentials.get()) != 0)
    return unexpected(tls_failure("cannot configure the TLS session"));
  // GnuTLS hands ngtcp2's crypto callbacks this pointer; the connection is
  // reached through its user_data.
  gnutls_session_set_ptr(session, &c.conn_ref);
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                       static_cast<unsigned>(alpn.size())};
  if (gnutls_alpn_set_protocols(session, &proto, 1, GNUTLS_ALPN_MANDATORY) != 0)
    return unexpected(tls_failure("cannot set the ALPN protocol"));
  if (c.is_server) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(session, verify_peer);
  return {};
}

}  // namespace cvn::transport::detail
