// The filter-parameter file's loader: reads its 13 scrambled blocks into
// non-paged pool, descrambles and checks them, and keeps them in a table of
// block pointers that the engines own.
#pragma once

#include <ntddk.h>

#include "FilterBlock.h"
#include "pooltag.h"

#define FILTER_FILE_FIRST_BLOCK 24752
#define FILTER_BLOCK_POOL_TAG   PoolTag("DspC")
// The "System\" + name buffer, terminator included.
#define FILTER_FILE_NAME_BYTES 80

// Loads the 13 blocks into an empty table. An already loaded table is kept as
// it is (TRUE). The name is tried as given, then as "\SystemRoot\System\" +
// name. A missing or damaged file gives FALSE with no block left in the table
// and one log line naming the file, the block and the reason. PASSIVE_LEVEL.
BOOLEAN LoadFilterBlocks(FILTER_BLOCK_TABLE* Table, PCSTR FileName);
// The same over the file's scrambled region (its bytes from offset 24752 on)
// already in memory; Name only labels the log line.
BOOLEAN LoadFilterBlocksFromBuffer(FILTER_BLOCK_TABLE* Table, const UCHAR* Region, ULONG Size, PCSTR Name);
// Frees every block and clears its pointer.
VOID FreeFilterBlocks(FILTER_BLOCK_TABLE* Table);
