// c-ares 1.18 (Debian 12), used by gRPC's DNS resolver, leaks the name of every "localhost"
// lookup (10 bytes each). That leak is not ours; keep LeakSanitizer quiet about that library only.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name is the sanitizer runtime's own hook.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\n"; }
