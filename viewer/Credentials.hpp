#pragma once

#include <string>

#include "base/Secret.hpp"

// The secrets the helper gives this program, kept out of its arguments and output: the
// device token and the access password.
namespace Credentials {

// The device token from the file named by --token-file, else from QUILLMARCH_TOKEN. Throws
// ShareError when there is none.
std::string deviceToken(const std::string& tokenFile);

// The access password: one line from standard input when `fromStdin`, else asked on the
// terminal without echo (twice when `confirm`, and both must match). Throws ShareError.
SecretString password(bool fromStdin, bool confirm);

}  // namespace Credentials
