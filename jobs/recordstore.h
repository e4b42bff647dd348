#pragma once
// Where the record sender puts the lines of a record file: the shared
// database, or anything else that stores each line once by its event_id.

#include "jobs/productionrecord.h"

#include <QString>

#include <vector>

class RecordStore {
public:
    virtual ~RecordStore() = default;
    // Stores the records in one transaction, each once by its event_id (one
    // stored before is passed over). True once committed; false with why, a
    // phrase, when nothing was committed. Bounded in time by the store's own
    // limits. Called on one thread only, the one that made the store.
    virtual bool store(const std::vector<ProductionRecord> &records, QString &why) = 0;
};
