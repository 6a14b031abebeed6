// Keys repeated in a request's text. The reader keeps only the last value of
// a repeated key, so a request that hands its arguments on as a value passes
// the repeats with them, and the argument lookup refuses the argument that
// holds one rather than run the command on a value the caller may not have
// meant.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "json/command_args.h"
#include "json/parse.h"

namespace qv::json {

// The repeated keys found inside member `key` of a top-level object, with
// their paths taken from that member's value (offsets still count in the
// whole text).
std::vector<DuplicateKey> duplicates_within(const std::vector<DuplicateKey>& duplicates, std::string_view key);

// The first of `keys` that the top-level object itself repeats, if any.
const DuplicateKey* repeated_member(const std::vector<DuplicateKey>& duplicates,
                                    std::initializer_list<std::string_view> keys);

// Throws the argument rejection for the first repeat in the arguments, the
// argument's own key or one at any depth inside its value, naming that
// argument and the repeated key:
//   invalid args `input` for command `db_update_cell`: duplicate field `table`
// `duplicates` has paths from the arguments.
void refuse_repeated_arguments(const CommandArgs& args, const std::vector<DuplicateKey>& duplicates);

}  // namespace qv::json
