/*
 * Lists the host's usable IPv4 broadcast interfaces and turns a host name or dotted address into
 * IPv4 text. Interface data comes from getifaddrs, or from a source set for tests and kept in a
 * slot that lives as long as the process, read under g_SourceLock. GetNetworkInterfaceList filters
 * the raw entries and can first be called with a null list just to count them. GetIpAddress uses
 * IsIpAddress to decide whether the text needs resolving through GetIpAddressByName.
 */
#include "NetHelper.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "TraceManager.h"

namespace {

// Held for the whole read, so a test source cannot be replaced while it is being called.
std::mutex g_SourceLock;
// Never destroyed: a port's discovery may list interfaces while the process ends.
CNetHelper::InterfaceSource& SourceSlot() {
    static auto* source = new CNetHelper::InterfaceSource();
    return *source;
}

// Appends one entry per IPv4 address and skips entries without one. Broadcast and netmask stay 0
// when the system gives none. Returns false only when getifaddrs fails, and then appends nothing.
bool ReadSystemInterfaces(std::vector<CNetHelper::RawInterface>& out) {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        TraceError("CNetHelper::GetNetworkInterfaceList", __LINE__, "%s, (%d)",
                   "Could not read the interface list.", errno);
        return false;
    }
    for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        CNetHelper::RawInterface raw{};
        raw.flags = it->ifa_flags;
        raw.address = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr;
        if ((it->ifa_flags & IFF_BROADCAST) != 0 && it->ifa_broadaddr != nullptr &&
            it->ifa_broadaddr->sa_family == AF_INET) {
            raw.broadcast = reinterpret_cast<const sockaddr_in*>(it->ifa_broadaddr)->sin_addr.s_addr;
        }
        if (it->ifa_netmask != nullptr && it->ifa_netmask->sa_family == AF_INET)
            raw.netmask = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr;
        out.push_back(raw);
    }
    freeifaddrs(list);
    return true;
}

}  // namespace

void CNetHelper::SetInterfaceSourceForTest(InterfaceSource source) {
    std::lock_guard<std::mutex> guard(g_SourceLock);
    SourceSlot() = std::move(source);
}

int CNetHelper::GetNetworkInterfaceList(_LOCAL_INTERFACE_INFO_** list, int capacity) {
    std::vector<RawInterface> raw;
    bool ok = false;
    {
        std::lock_guard<std::mutex> guard(g_SourceLock);
        // With no source set, the system's own list is read.
        ok = SourceSlot() ? SourceSlot()(raw) : ReadSystemInterfaces(raw);
    }
    if (!ok) return 0;

    const uint32_t any = htonl(INADDR_ANY);
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    int count = 0;
    for (RawInterface entry : raw) {
        if ((entry.flags & IFF_UP) == 0 || (entry.flags & IFF_BROADCAST) == 0) continue;
        if (entry.address == any || entry.address == loopback) continue;
        if ((entry.broadcast == 0 || entry.broadcast == entry.address) && entry.netmask != 0)
            entry.broadcast = entry.address | ~entry.netmask;
        // A query sent there would only come back to this host.
        if (entry.broadcast == entry.address) continue;
        // With a null list the loop only counts, so callers can size their array. Otherwise each
        // entry is allocated with new, and the caller owns it.
        if (list != nullptr) {
            // The count may have grown since the caller sized its array.
            if (count >= capacity) break;
            list[count] = new _LOCAL_INTERFACE_INFO_{entry.flags, entry.address, entry.broadcast};
        }
        ++count;
    }
    return count;
}

bool CNetHelper::IsIpAddress(const XStringA& text) {
    const char* p = text.GetString();
    const int length = text.GetLength();
    // An inner zero byte would hide the rest of the text from the checks below.
    if (static_cast<int>(std::strlen(p)) != length) return false;
    int fields = 0;
    int i = 0;
    while (true) {
        int digits = 0;
        int value = 0;
        while (i < length && p[i] >= '0' && p[i] <= '9') {
            if (++digits > 3) return false;
            value = value * 10 + (p[i] - '0');
            ++i;
        }
        if (digits == 0 || value > 255) return false;
        ++fields;
        if (i == length) break;
        if (p[i] != '.' || fields == 4) return false;
        ++i;
    }
    return fields == 4;
}

XStringAList CNetHelper::GetIpAddressByName(const XStringA& host) {
    XStringAList addresses;
    if (host.GetLength() == 0) return addresses;
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    // One socket type, or every address would come once per type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* result = nullptr;
    const int rc = getaddrinfo(host.GetString(), nullptr, &hints, &result);
    if (rc != 0) {
        TraceDetail("CNetHelper::GetIpAddressByName", __LINE__, "%s : %s", host.GetString(),
                    gai_strerror(rc));
        return addresses;
    }
    // Addresses keep the resolver's order, and GetIpAddress takes the first one.
    for (struct addrinfo* it = result; it != nullptr; it = it->ai_next) {
        if (it->ai_family != AF_INET || it->ai_addr == nullptr) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) != nullptr) {
            addresses.Add(XStringA(text));
        }
    }
    freeaddrinfo(result);
    return addresses;
}

int CNetHelper::GetIpAddress(const XStringA& host, char** buffer, size_t bufferSize) {
    if (buffer == nullptr) return 0;
    XStringA address;
    if (IsIpAddress(host)) {
        address = host;
    } else {
        const XStringAList addresses = GetIpAddressByName(host);
        if (addresses.GetCount() > 0) address = addresses.GetAt(0);
    }
    if (address.GetLength() == 0) return 0;
    // The size is clamped to fit CopyTo's int parameter. Returns 0 when the host is empty, fails
    // to resolve, or the buffer pointer is null; otherwise returns what CopyTo returns.
    const int size = bufferSize > 0x7fffffff ? 0x7fffffff : static_cast<int>(bufferSize);
    return address.CopyTo(buffer, size);
}
