// Full JSON header: the value type plus the reader, writer and decoders.
#pragma once

#include <nlohmann/json.hpp>

#include "json/json_fwd.h"
