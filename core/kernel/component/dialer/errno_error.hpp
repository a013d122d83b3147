// A failed system call's errno value as the kernel's error.
#pragma once

#include <boost/system/error_code.hpp>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::dialer::detail {

inline Error Errno(int e) { return Error::FromCode(boost::system::error_code(e, boost::system::system_category())); }

}  // namespace ostrel::dialer::detail
