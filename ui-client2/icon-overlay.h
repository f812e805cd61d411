// Registers Explorer's two shell extensions of this system for the user (five icon-overlay
// handlers and the folder context menu), pointing to the per-user copies of their
// libraries, and once per installation ends the user's Explorer so that the shell loads them.
#pragma once
#include "ustring.h"
#include "win32.h"

// 0 when nothing had to be done or when the registration was done (also when ending
// Explorer or storing the flag failed); -1 on a failure before the registration was complete.
int setupIconOverlay();

// The installed overlay service's major and minor version from HKLM; 0 or -1.
int getIconOverlayServiceVersion(int version[2]);
// 0 when one of HKLM's ShellIconOverlayIdentifiers names `clsid` exactly, else -1.
int hasShellIconOverlay(const ustring& clsid);
// Writes the class's HKCU keys: its name, its library and the apartment threading model.
int registerComClass(const ustring& name, const ustring& clsid, const ustring& library);
// The process's TOKEN_USER in a buffer that the caller frees with free(); 0 or -1.
int getProcessUserSid(HANDLE process, BYTE** buffer, DWORD* size);
