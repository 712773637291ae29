// The HTTPS listener's certificate callback over the certificate holder: every handshake gets
// the pair held at that moment, so a certificate swapped in at run time is served from the
// next handshake on, and an emptied holder fails handshakes with "no certificate is
// configured".
#pragma once

#include "internal/platform/http/server.h"
#include "internal/server/tlsconf/manager.h"

namespace quillfern::api {

// The source for http::ServerOptions::certificate. The holder must outlive every server that
// uses it. Each pair is converted for the listener once, on the first handshake that sees it.
http::CertificateSource certificateSource(const tlsconf::Manager& manager);

}  // namespace quillfern::api
