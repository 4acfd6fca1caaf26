/*
 * Joins the caller's clause and the strerror text into one errno-coded Error.
 */
#include "platform/error.h"

#include <cstring>

namespace tambrel {

Error posixError(int errnoValue, const std::string& what)
{
    return Error{posixErrorDomain, errnoValue, what + ": " + std::strerror(errnoValue)};
}

} // namespace tambrel
