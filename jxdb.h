// jxdb: the umbrella header. Every public class of the store and the tree database, and the
// offline code that reads and mends a file from its bytes.
#pragma once

#include "common/Crc16.h"
#include "common/Exception.h"
#include "common/FastCopy.h"
#include "common/File.h"
#include "common/FileName.h"
#include "common/Heap.h"
#include "common/MbCompare.h"
#include "common/MemoryMappedFile.h"
#include "common/String.h"
#include "database/ChainWalk.h"
#include "database/Database.h"
#include "database/DatabaseChecker.h"
#include "database/DatabaseFormat.h"
#include "database/FileImage.h"
#include "database/RecordMaker.h"
#include "database/Repair.h"
#include "database/StoreScan.h"
#include "treedatabase/TreeChecker.h"
#include "treedatabase/TreeDatabase.h"
#include "treedatabase/TreeFormat.h"
