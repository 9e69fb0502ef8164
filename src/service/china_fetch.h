// The domestic lists fetched through the service's web requests.
#pragma once

#include "rules/china.h"

namespace service {

// GET through TryGetClientUrl: 5 attempts of 10 seconds.
rules::ChinaFetcher ChinaFetch();

}  // namespace service
