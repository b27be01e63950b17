#include "base/startup.h"
#include "settings/app_profile_table.h"

namespace tdn {

// The built-in application profile table is filled at start-up: the compiled-in detection
// rows are copied in their order, which is the order detection walks them.
void InitAppProfileTable() {
    for (UINT row = 0; row < kAppProfileRowCount; ++row) AppProfileTable[row] = kAppProfileRows[row];
    AppProfileTableCount = kAppProfileRowCount;
}

}  // namespace tdn
