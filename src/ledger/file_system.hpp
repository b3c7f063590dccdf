// The ledger reaches the file system through the stores' common seam.
#pragma once

#include "common/file_system.hpp"

namespace tolvex::ledger {

using LedgerFileSystem = common::FileSystem;
using common::posix_file_system;

}  // namespace tolvex::ledger
