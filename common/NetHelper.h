#pragma once
// Network questions of the port layer and the shell: local broadcast-capable IPv4
// interfaces, dotted-quad check, name resolution, and the owner of a listening TCP port.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "XString.h"
#include "XStringAList.h"

// One local interface that can broadcast (12 bytes).
struct _LOCAL_INTERFACE_INFO_ {
    uint32_t flags;      // interface flags as the system reports them (bit 0 up, bit 1 broadcast)
    uint32_t address;    // IPv4 address, network byte order (as in in_addr.s_addr)
    uint32_t broadcast;  // IPv4 broadcast address, network byte order
};
static_assert(sizeof(_LOCAL_INTERFACE_INFO_) == 12, "interface record is 12 bytes");

class CNetHelper {
public:
    // Number of usable interfaces (up, broadcast, address neither 0.0.0.0 nor 127.0.0.1).
    // An address added without a broadcast address reports none or its own: the broadcast
    // address is then the one of its netmask, and an address that is its own broadcast
    // address even so (a /32, or a /31 end) has nobody to ask and is left out.
    // When `list` is given, one record allocated with new per usable interface is stored, at
    // most `capacity` of them (the caller deletes them); the return value is then the number
    // stored. With a null `list` the count of usable interfaces is returned.
    static int GetNetworkInterfaceList(_LOCAL_INTERFACE_INFO_** list, int capacity);

    // Exactly four "."-separated decimal fields of 1 to 3 digits, each 0 to 255.
    static bool IsIpAddress(const XStringA& text);

    // IPv4 addresses of the host as dotted quads, in resolver order; empty when unresolved.
    static XStringAList GetIpAddressByName(const XStringA& host);

    // The address to connect to: `host` itself when it is a dotted quad, else its first
    // resolved address. Copied as XStringA::CopyTo copies (a null *buffer gets a new zeroed
    // buffer; into a given buffer of bufferSize bytes the characters without a terminator).
    // Returns the number of characters copied, 0 when there is no address.
    static int GetIpAddress(const XStringA& host, char** buffer, size_t bufferSize);

    // --- seams for tests -------------------------------------------------------------------
    // One raw interface as the system lists it (before filtering).
    struct RawInterface {
        uint32_t flags;
        uint32_t address;    // network byte order
        uint32_t broadcast;  // network byte order; 0 when the system gives none
        uint32_t netmask;    // network byte order; 0 when the system gives none
    };
    using InterfaceSource = std::function<bool(std::vector<RawInterface>&)>;
    // Replaces the getifaddrs() enumeration; an empty function restores it.
    static void SetInterfaceSourceForTest(InterfaceSource source);
};
