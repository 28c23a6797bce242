// Every absolute path the system touches (devices, sysfs, /etc, /var, /mnt,
// /usr/local/bin) resolves under one root.  The root comes from the
// environment variable ATTN_ROOT; empty (the default) means the real paths.
#pragma once
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The current root, "" when unset.  Never null.
const char* pathroot_get(void);
// Replace the root for this process (tests); null or "" clears it.
void pathroot_set(const char* p_root);
// 1 while a root is set: the machine's own devices and programs are off limits.
int pathroot_active(void);
// Map an absolute path into p_out.  Relative paths are copied unchanged.
// 0 on success, -1 when p_out is too small (p_out then holds "").
int pathroot_map(const char* p_path, char* p_out, size_t p_outlen);

#ifdef __cplusplus
}
#include <string>
#include <string_view>
// C++ form of pathroot_map.
std::string root_path(std::string_view p_path);
#endif
