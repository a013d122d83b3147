// What the QUIC dialing tests share.
#pragma once

#include "testsupport/cert.hpp"

namespace ostrel::quicdial::testutil {

inline const testsupport::CertFiles& TestCert() { return testsupport::LocalhostCert(); }

}  // namespace ostrel::quicdial::testutil
