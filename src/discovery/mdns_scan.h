// The system's one discovery operation: a staged multicast DNS scan of every interface, with
// the port 7000 probe when it finds nothing.
#pragma once
#include <cstdint>

#include "discovery/dns.h"
#include "discovery/receiver.h"

// Scans for max(seconds, 3) seconds into `out` (reset first; the caller frees it). False, with
// an empty list, only when the IPv4 socket cannot be opened or bound; otherwise true, also
// when nothing was found. The result is sorted by display name.
bool mdns_scan(uint32_t seconds, ReceiverList* out);

// Adds or completes one raw record per instance of `service` that has an SRV answer.
void mdns_merge_service(const MdnsScanTables* tables, const char* service, bool airplay, ReceiverList* raw);

// Folds raw records into `list` by identity (receiver_same_identity): ports, names, TXT keys
// and addresses complete the first matching record; the rest are appended.
void mdns_merge_into_list(const ReceiverList* raw, ReceiverList* list);

// Removes (keeping the order of the rest) every record without a usable address and port, and
// logs once for each why it was left out.
void mdns_leave_out_unusable(ReceiverList* list);
