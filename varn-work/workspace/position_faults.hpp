#pragma once
// The words for a position file that names a version the store does not hold: which file, which
// version, the operation that last wrote it and the one whose copy mends it. The open refuses
// with them and `verify` lists them; neither ever shows more of the file than the id it names.

#include <string>

#include "varn-core/engine/position_integrity.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::work {

// "<file> names version <8 hex>, which this store's graph does not hold", then what the
// operation log says of it, one indented line each.
std::string position_fault_lines(const core::StoreLayout& layout,
                                 const core::PositionRecordFault& fault);

// The open's refusal: the lines above, why nothing is read past the file, and what mends it.
std::string position_fault_refusal(const core::StoreLayout& layout,
                                   const core::PositionRecordFault& fault);

// The verbs that write a position back from the operation log (`op restore`, `undo`) and the one
// that lists it (`op log`) open a position whose files name missing versions: they are how it is
// mended. Called before the verb opens its repository.
void open_positions_with_faulty_records();
bool positions_with_faulty_records_open();

}  // namespace varn::work
