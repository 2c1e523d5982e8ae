// The shared network helpers: host and port texts to socket addresses and
// back, service ports, the dying connect and bind helpers, and the older
// INET/INET6 routines of the configuration applets.
#include "netcfg/inet_common.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netdb.h>

namespace {

const char msg_bad_address[] = "bad address '%s'";
const char msg_cannot_connect[] = "cannot connect to remote host";

// A host buffer any reverse name fits in, so that a long name is never
// turned into a failed lookup (netstat would print a null host).
constexpr size_t host_buffer_size = NI_MAXHOST;

sized_sockaddr* resolve_to_sockaddr(const char* text, int port, int ai_flags)
{
    char* host = xstrdup(text);
    kx::scope_exit free_host{[host] { free(host); }};
    const char* name = host;
    if (host[0] == '[') {
        char* close = strchr(host, ']');
        if (!close || close[1] != ':')
            kx_error_msg_and_die(msg_bad_address, text);
        *close = '\0';
        name = host + 1;
        port = xatou16(close + 2);
    } else {
        char* colon = strchr(host, ':');
        if (colon && !strchr(colon + 1, ':')) {
            *colon = '\0';
            port = xatou16(colon + 1);
        }
    }

    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = ai_flags;
    struct addrinfo* result = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &result) != 0 || !result)
        kx_error_msg_and_die(msg_bad_address, text);
    size_t len = result->ai_addrlen;
    size_t size = offsetof(sized_sockaddr, addr) + len;
    if (size < sizeof(sized_sockaddr))
        size = sizeof(sized_sockaddr);
    auto* lsa = static_cast<sized_sockaddr*>(xzalloc(size));
    lsa->len = uint32_t(len);
    memcpy(&lsa->addr, result->ai_addr, len);
    freeaddrinfo(result);
    set_nport(lsa, htons(uint16_t(port)));
    return lsa;
}

enum class text_form : uint8_t { dotted, dotted_noport, host_noport };

char* sockaddr_to_text(const struct sockaddr* sa, text_form form)
{
    socklen_t len = sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    char host[host_buffer_size];
    char serv[16];
    int flags = NI_NUMERICSERV;
    if (form != text_form::host_noport)
        flags |= NI_NUMERICHOST;
    int rc = getnameinfo(sa, len, host, sizeof(host), serv, sizeof(serv), flags);
    // A name the resolver cannot give still leaves the numeric address.
    if (rc != 0 && form == text_form::host_noport)
        rc = getnameinfo(sa, len, host, sizeof(host), serv, sizeof(serv),
                         flags | NI_NUMERICHOST);
    if (rc != 0)
        return nullptr;
    if (form != text_form::dotted)
        return xstrdup(host);
    if (sa->sa_family == AF_INET6 && strchr(host, ':'))
        return xasprintf("[%s]:%s", host, serv);
    return xasprintf("%s:%s", host, serv);
}

// One earlier result of INET_rresolve; the list is newest first and lives
// as long as the process.
struct host_name_cache_entry {
    host_name_cache_entry* next;
    struct sockaddr_in addr;
    int host;
    char* name;
};
host_name_cache_entry* host_name_cache;

// An IPv6 socket where the kernel has IPv6, else an IPv4 one (or death).
int socket_any_family(int type, sa_family_t* family)
{
    int fd = socket(AF_INET6, type, 0);
    *family = AF_INET6;
    if (fd >= 0)
        return fd;
    *family = AF_INET;
    return xsocket(AF_INET, type, 0);
}

int bind_new_socket_or_die(const char* bindaddr, int port, int type)
{
    sized_sockaddr* lsa;
    int fd;
    if (bindaddr && bindaddr[0]) {
        lsa = xdotted2sockaddr(bindaddr, port);
        fd = xsocket(lsa->addr.sa.sa_family, type, 0);
    } else {
        sa_family_t family;
        fd = socket_any_family(type, &family);
        lsa = static_cast<sized_sockaddr*>(xzalloc(sizeof(sized_sockaddr)));
        lsa->len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        lsa->addr.sa.sa_family = family;
        set_nport(lsa, htons(uint16_t(port)));
    }
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (lsa->addr.sa.sa_family == AF_INET6) {
        uint32_t first;
        memcpy(&first, &lsa->addr.sin6.sin6_addr, sizeof(first));
        if ((ntohl(first) & 0xFFC00000u) == 0xFE800000u)
            lsa->addr.sin6.sin6_scope_id = if_nametoindex("br0");
    }
    xbind(fd, &lsa->addr.sa, lsa->len);
    free(lsa);
    return fd;
}

} // namespace

sized_sockaddr* xhost2sockaddr(const char* host, int port)
{
    return resolve_to_sockaddr(host, port, 0);
}

sized_sockaddr* xdotted2sockaddr(const char* host, int port)
{
    return resolve_to_sockaddr(host, port, AI_NUMERICHOST);
}

char* xmalloc_sockaddr2dotted(const struct sockaddr* sa)
{
    return sockaddr_to_text(sa, text_form::dotted);
}

char* xmalloc_sockaddr2dotted_noport(const struct sockaddr* sa)
{
    return sockaddr_to_text(sa, text_form::dotted_noport);
}

char* xmalloc_sockaddr2host_noport(const struct sockaddr* sa)
{
    return sockaddr_to_text(sa, text_form::host_noport);
}

void set_nport(sized_sockaddr* lsa, unsigned port)
{
    if (lsa->addr.sa.sa_family == AF_INET)
        lsa->addr.sin.sin_port = in_port_t(port);
    else if (lsa->addr.sa.sa_family == AF_INET6)
        lsa->addr.sin6.sin6_port = in_port_t(port);
}

unsigned kx_lookup_port(const char* port, const char* protocol, unsigned default_port)
{
    if (!port)
        return default_port;
    int saved_errno = errno;
    errno = 0;
    kx::ulong_t number = kx_strtoul(port, nullptr, 10);
    if (errno || number > 65535) {
        const struct servent* service = getservbyname(port, protocol);
        number = service ? ntohs(uint16_t(service->s_port)) : default_port;
    }
    errno = saved_errno;
    return uint16_t(number);
}

void xconnect(int fd, const struct sockaddr* sa, socklen_t len)
{
    if (connect(fd, sa, len) >= 0)
        return;
    if (sa->sa_family == AF_INET) {
        char dotted[INET_ADDRSTRLEN];
        struct sockaddr_in sin;
        memcpy(&sin, sa, sizeof(sin));
        inet_ntop(AF_INET, &sin.sin_addr, dotted, sizeof(dotted));
        kx_perror_msg_and_die("%s (%s)", msg_cannot_connect, dotted);
    }
    kx_perror_msg_and_die(msg_cannot_connect);
}

int xconnect_stream(const sized_sockaddr* lsa)
{
    int fd = xsocket(lsa->addr.sa.sa_family, SOCK_STREAM, 0);
    xconnect(fd, &lsa->addr.sa, lsa->len);
    return fd;
}

int setsockopt_broadcast(int fd)
{
    int one = 1;
    return setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
}

int create_and_bind_stream_or_die(const char* bindaddr, int port)
{
    return bind_new_socket_or_die(bindaddr, port, SOCK_STREAM);
}

int INET_resolve(const char* name, struct sockaddr_in* sin, int)
{
    memset(sin, 0, sizeof(*sin));
    sin->sin_family = AF_INET;
    sin->sin_port = 0;
    if (strcmp(name, kx_str_default) == 0) {
        sin->sin_addr.s_addr = INADDR_ANY;
        return 1;
    }
    if (inet_aton(name, &sin->sin_addr))
        return 0;
    const struct hostent* hp = gethostbyname(name);
    if (!hp || hp->h_addrtype != AF_INET || hp->h_length != 4 || !hp->h_addr_list[0])
        return -1;
    memcpy(&sin->sin_addr, hp->h_addr_list[0], 4);
    return 0;
}

char* INET_rresolve(const struct sockaddr_in* sin, int flags, uint32_t netmask)
{
    if (sin->sin_family != AF_INET) {
        errno = EAFNOSUPPORT;
        return nullptr;
    }
    uint32_t ad = sin->sin_addr.s_addr;
    if (ad == INADDR_ANY && !(flags & RR_NUMERIC))
        return xstrdup((flags & RR_DEFAULT) ? kx_str_default : "*");
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sin->sin_addr, dotted, sizeof(dotted));
    if (flags & RR_NUMERIC)
        return xstrdup(dotted);

    int host = (ad & ~netmask) != 0 || (flags & RR_HOST) ? 1 : 0;
    for (const host_name_cache_entry* e = host_name_cache; e; e = e->next)
        if (e->addr.sin_addr.s_addr == ad && e->host == host)
            return xstrdup(e->name);

    const char* name = dotted;
    if (host) {
        const struct hostent* hp = gethostbyaddr(&sin->sin_addr, 4, AF_INET);
        if (hp && hp->h_name)
            name = hp->h_name;
    }
    auto* entry = static_cast<host_name_cache_entry*>(xzalloc(sizeof(host_name_cache_entry)));
    entry->addr = *sin;
    entry->host = host;
    entry->name = xstrdup(name);
    entry->next = host_name_cache;
    host_name_cache = entry;
    return xstrdup(entry->name);
}

int INET6_resolve(const char* name, struct sockaddr_in6* sin6)
{
    struct addrinfo hints {};
    hints.ai_family = AF_INET6;
    struct addrinfo* result = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &result);
    if (rc != 0 || !result) {
        kx_error_msg("getaddrinfo: %s: %d", name, rc);
        return -1;
    }
    memcpy(sin6, result->ai_addr, sizeof(*sin6));
    freeaddrinfo(result);
    return 0;
}

char* INET6_rresolve(const struct sockaddr_in6* sin6, int flags)
{
    if (sin6->sin6_family != AF_INET6) {
        errno = EAFNOSUPPORT;
        return nullptr;
    }
    char name[host_buffer_size];
    if (flags & 0x7FFF) {
        inet_ntop(AF_INET6, &sin6->sin6_addr, name, sizeof(name));
        return xstrdup(name);
    }
    static constexpr struct in6_addr any = IN6ADDR_ANY_INIT;
    if (memcmp(&sin6->sin6_addr, &any, sizeof(any)) != 0) {
        if (getnameinfo(reinterpret_cast<const struct sockaddr*>(sin6), sizeof(*sin6), name,
                        sizeof(name), nullptr, 0, 0) != 0) {
            kx_error_msg("getnameinfo failed");
            return nullptr;
        }
        return xstrdup(name);
    }
    return xstrdup((flags & RR_DEFAULT) ? kx_str_default : "*");
}
