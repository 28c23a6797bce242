// Edits of the network configuration files (interfaces, resolver files),
// done in code so that no register or setting text ever reaches a shell.
// Paths are the logical system paths; they are mapped through the path root.
#pragma once
#include <string>
#include <utility>
#include <vector>

// Whole file into *p_text; 0, or -1 when it cannot be read (not a regular
// file, missing).
int netfile_read(const char* p_path, std::string* p_text);
// On every line that begins with any run of blanks/tabs, the keyword, one
// blank and a run of digits, commas and points, that matched part becomes two
// blanks, the keyword, one blank and p_value; the rest of each line and every
// other line stay byte for byte.  *p_count (may be null) gets the number of
// lines changed.
std::string netfile_replace_keyword(const std::string& p_text, const char* p_keyword,
                                    const char* p_value, int* p_count);
// Lines beginning "iface <ifname> inet <from>" get <to> in place of <from>
// (the rest of the line stays).
std::string netfile_replace_method(const std::string& p_text, const char* p_ifname,
                                   const char* p_from, const char* p_to, int* p_count);
// Writes a temporary file beside p_path (O_CREAT|O_EXCL|O_NOFOLLOW), keeps the
// old file's mode (0644 when new), fsync, rename over p_path.  0, or -1.
int netfile_write_atomic(const char* p_path, const std::string& p_text);
// Writes every (path, text) pair to its temporary file first and renames them
// all only when every temporary file was written (else removes the
// temporaries and changes nothing).  0, or -1.
int netfile_write_set(const std::vector<std::pair<std::string, std::string>>& p_files);
// Copies p_from to p_to through netfile_read + netfile_write_atomic.  0, or -1.
int netfile_copy(const char* p_from, const char* p_to);
