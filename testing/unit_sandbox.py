#!/usr/bin/python3
"""Runs a command inside the sandbox that a systemd service unit describes, on machines where
systemd is not running (containers, CI), so that a test can show that the hardened unit still
lets the service and its ffmpeg children work.

Usage (as root):
    unit_sandbox.py --unit FILE.service [--uid N] [--pid-file FILE] -- COMMAND [ARG...]

What is carried out, as systemd 252 does it:
  Environment=, EnvironmentFile=        the environment (nothing else is inherited)
  DynamicUser=, StateDirectory=, StateDirectoryMode=, WorkingDirectory=, UMask=
                                        an unprivileged uid (--uid) without groups; the state
                                        directory /var/lib/private/NAME owned by it, reached
                                        through the symlink /var/lib/NAME
  ProtectSystem=strict, ProtectHome=yes, PrivateTmp=yes, PrivateDevices=yes,
  ProtectKernelTunables=yes, ProtectControlGroups=yes
                                        a mount namespace: every mount read-only except the
                                        state directory, empty read-only /home, /root and
                                        /run/user, private /tmp and /var/tmp, a /dev with the
                                        pseudo devices only, read-only /proc/sys and /sys
  CapabilityBoundingSet=, NoNewPrivileges=yes
  SystemCallFilter=, SystemCallErrorNumber=, SystemCallArchitectures=native,
  MemoryDenyWriteExecute=yes, RestrictAddressFamilies=, RestrictNamespaces=yes,
  LockPersonality=yes                   seccomp filters with the same rules
Other settings (kernel modules and logs, /proc, IPC and user isolation) only take away what the
service does not use; they are listed on standard error as not carried out.

The command's standard streams are this process's. The process execs into the command, so its
pid is the command's pid (--pid-file writes it before the exec).
"""

import argparse
import ctypes
import errno
import os
import subprocess
import sys

import seccomp

CLONE_NEWNS = 0x00020000
NAMESPACE_FLAGS = {
    "cgroup": 0x02000000, "ipc": 0x08000000, "net": 0x40000000, "mnt": 0x00020000,
    "pid": 0x20000000, "user": 0x10000000, "uts": 0x04000000,
}
MS_RDONLY, MS_NOSUID, MS_NODEV, MS_NOEXEC = 1, 2, 4, 8
MS_REMOUNT, MS_BIND, MS_REC, MS_PRIVATE = 32, 4096, 16384, 1 << 18
MS_NOATIME, MS_NODIRATIME, MS_RELATIME, MS_STRICTATIME = 1024, 2048, 1 << 21, 1 << 24
PR_CAPBSET_DROP, PR_SET_NO_NEW_PRIVS = 24, 38
PROT_WRITE, PROT_EXEC, SHM_EXEC = 0x2, 0x4, 0o100000
ADDRESS_FAMILIES = {"AF_UNIX": 1, "AF_INET": 2, "AF_INET6": 10, "AF_NETLINK": 16, "AF_PACKET": 17}

EMULATED = {
    "Environment", "EnvironmentFile", "DynamicUser", "StateDirectory", "StateDirectoryMode",
    "WorkingDirectory", "UMask", "ProtectSystem", "ProtectHome", "PrivateTmp",
    "CapabilityBoundingSet", "AmbientCapabilities", "NoNewPrivileges", "SystemCallFilter",
    "SystemCallErrorNumber", "SystemCallArchitectures", "MemoryDenyWriteExecute",
    "RestrictAddressFamilies", "RestrictNamespaces", "LockPersonality", "PrivateDevices",
    "ProtectKernelTunables", "ProtectControlGroups",
    # How the service is started and stopped: the caller's business.
    "Type", "ExecStart", "Restart", "RestartSec", "KillSignal", "KillMode", "TimeoutStopSec",
}

libc = ctypes.CDLL(None, use_errno=True)


def fail(message):
    print(f"unit_sandbox: {message}", file=sys.stderr)
    sys.exit(111)


def check(result, what):
    if result != 0:
        e = ctypes.get_errno()
        fail(f"{what}: {os.strerror(e)}")


def parse_unit(path):
    """The [Service] section as name -> list of assignments; an empty one resets the list."""
    settings, section = {}, None
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line
                continue
            if section != "[Service]" or "=" not in line:
                continue
            name, value = (s.strip() for s in line.split("=", 1))
            if value == "":
                settings[name] = [""]
            else:
                settings.setdefault(name, []).append(value)
    return settings


def last(settings, name, default=None):
    values = settings.get(name)
    return values[-1] if values else default


def yes(settings, name):
    return last(settings, name, "no").lower() in ("yes", "true", "1", "on", "strict")


def read_environment_file(path):
    """NAME=value lines as systemd reads them: # and ; comments, outer quotes removed."""
    env = {}
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.strip()
            if not line or line[0] in "#;":
                continue
            if "=" not in line:
                fail(f"{path}: not an assignment: {line!r}")
            name, value = line.split("=", 1)
            name, value = name.strip(), value.strip()
            if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"":
                value = value[1:-1]
            env[name] = value
    return env


def environment(settings, unit_name):
    # What systemd itself sets for a service with a dynamic user named after the unit.
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin", "HOME": "/",
           "USER": unit_name, "LOGNAME": unit_name, "SHELL": "/usr/sbin/nologin"}
    states = " ".join(settings.get("StateDirectory", [])).split()
    if states:
        env["STATE_DIRECTORY"] = ":".join(os.path.join("/var/lib", n) for n in states)
    for value in settings.get("Environment", []):
        for item in value.split():
            if "=" in item:
                name, v = item.split("=", 1)
                env[name] = v
    # Files are read after Environment= and override it.
    for value in settings.get("EnvironmentFile", []):
        optional = value.startswith("-")
        path = value.lstrip("-")
        if optional and not os.path.exists(path):
            continue
        env.update(read_environment_file(path))
    return env


def syscall_groups():
    out = subprocess.run(["systemd-analyze", "syscall-filter"], check=True, capture_output=True,
                         text=True).stdout
    groups, current = {}, None
    for line in out.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif line.startswith("    ") and current is not None:
            item = line.strip()
            if item and not item.startswith("#"):
                current.append(item)
        elif not line.strip():
            current = None
    return groups


def expand(items, groups, seen=None):
    seen = set() if seen is None else seen
    names = set()
    for item in items:
        if item.startswith("@"):
            if item in seen:
                continue
            seen.add(item)
            if item not in groups:
                fail(f"unknown system call group {item}")
            names |= expand(groups[item], groups, seen)
        else:
            names.add(item)
    return names


def add(filt, action, name, *args):
    try:
        filt.add_rule(action, name, *args)
        return True
    except (RuntimeError, ValueError, OSError):
        return False  # not a system call of this architecture


def build_filters(settings):
    filters = []
    errno_name = last(settings, "SystemCallErrorNumber")
    deny_action = seccomp.ERRNO(getattr(errno, errno_name)) if errno_name else seccomp.KILL_PROCESS

    lines = [v for v in settings.get("SystemCallFilter", []) if v]
    if lines:
        groups = syscall_groups()
        allowed, denied = set(), set()
        for line in lines:
            if line.startswith("~"):
                denied |= expand(line[1:].split(), groups)
            else:
                allowed |= expand(line.split(), groups)
        if not allowed:
            fail("only deny lists in SystemCallFilter= are not supported here")
        f = seccomp.SyscallFilter(defaction=deny_action)
        for name in sorted(allowed - denied):
            add(f, seccomp.ALLOW, name)
        filters.append(f)

    f = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
    rules = 0
    eperm = seccomp.ERRNO(errno.EPERM)
    if yes(settings, "MemoryDenyWriteExecute"):
        wx = PROT_WRITE | PROT_EXEC
        rules += add(f, eperm, "mmap", seccomp.Arg(2, seccomp.MASKED_EQ, wx, wx))
        rules += add(f, eperm, "mprotect", seccomp.Arg(2, seccomp.MASKED_EQ, PROT_EXEC, PROT_EXEC))
        rules += add(f, eperm, "pkey_mprotect",
                     seccomp.Arg(2, seccomp.MASKED_EQ, PROT_EXEC, PROT_EXEC))
        rules += add(f, eperm, "shmat", seccomp.Arg(2, seccomp.MASKED_EQ, SHM_EXEC, SHM_EXEC))
    families = [v for v in settings.get("RestrictAddressFamilies", []) if v]
    if families:
        keep = set()
        for v in families:
            for name in v.split():
                if name not in ADDRESS_FAMILIES:
                    fail(f"address family {name} unknown to this emulation")
                keep.add(ADDRESS_FAMILIES[name])
        refuse = seccomp.ERRNO(errno.EAFNOSUPPORT)
        for family in range(64):
            if family not in keep:
                rules += add(f, refuse, "socket", seccomp.Arg(0, seccomp.EQ, family))
        rules += add(f, refuse, "socket", seccomp.Arg(0, seccomp.GE, 64))
    if yes(settings, "RestrictNamespaces"):
        for bit in NAMESPACE_FLAGS.values():
            rules += add(f, eperm, "unshare", seccomp.Arg(0, seccomp.MASKED_EQ, bit, bit))
            rules += add(f, eperm, "clone", seccomp.Arg(0, seccomp.MASKED_EQ, bit, bit))
        rules += add(f, eperm, "setns")
        # clone3's flags sit in memory where a filter cannot look: refused so that the C
        # library falls back to clone.
        rules += add(f, seccomp.ERRNO(errno.ENOSYS), "clone3")
    if yes(settings, "LockPersonality"):
        rules += add(f, eperm, "personality", seccomp.Arg(0, seccomp.NE, 0))
    if rules:
        filters.append(f)
    return filters


def mountpoints():
    points = []
    with open("/proc/self/mountinfo", encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            path = fields[4].encode().decode("unicode_escape")
            points.append((path, fields[5].split(",")))
    return points


def mount(source, target, fstype, flags, data=None):
    return libc.mount(source and source.encode(), target.encode(), fstype and fstype.encode(),
                      ctypes.c_ulong(flags), data and data.encode())


def protect_file_system(settings, writable):
    check(libc.unshare(CLONE_NEWNS), "unshare(CLONE_NEWNS)")
    check(mount(None, "/", None, MS_REC | MS_PRIVATE), "make / private")
    # /var/lib/private stays closed to other users on the host; inside, an empty directory shows
    # only this unit's own state directories.
    if writable:
        fds = {path: os.open(path, os.O_PATH | os.O_DIRECTORY) for path in writable}
        check(mount("tmpfs", "/var/lib/private", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"),
              "hide /var/lib/private")
        for path, fd in fds.items():
            os.mkdir(path)
            check(mount(f"/proc/self/fd/{fd}", path, None, MS_BIND), f"bind {path}")
            os.close(fd)
    if yes(settings, "PrivateDevices"):
        private_devices()
    # ProtectKernelTunables= and ProtectControlGroups=: /proc/sys and /sys read-only.
    kernel_read_only = (yes(settings, "ProtectKernelTunables")
                        or yes(settings, "ProtectControlGroups"))
    if kernel_read_only:
        check(mount("/proc/sys", "/proc/sys", None, MS_BIND | MS_REC), "bind /proc/sys")
    strict = last(settings, "ProtectSystem", "no") == "strict"
    if strict or kernel_read_only:
        flag_bits = {"nosuid": MS_NOSUID, "nodev": MS_NODEV, "noexec": MS_NOEXEC,
                     "noatime": MS_NOATIME, "nodiratime": MS_NODIRATIME,
                     "relatime": MS_RELATIME, "strictatime": MS_STRICTATIME}
        for path, options in mountpoints():
            under = lambda p: path == p or path.startswith(p + "/")  # noqa: E731
            if path in writable or under("/dev"):
                continue
            if under("/proc") and not under("/proc/sys"):
                continue
            kernel = under("/proc/sys") or under("/sys")
            if not (kernel and kernel_read_only) and not (strict and not kernel):
                continue
            flags = MS_REMOUNT | MS_BIND | MS_RDONLY
            for option in options:
                flags |= flag_bits.get(option, 0)
            if mount(None, path, None, flags) != 0:
                if path == "/":
                    check(-1, "read-only /")
                print(f"unit_sandbox: {path} stays writable: {os.strerror(ctypes.get_errno())}",
                      file=sys.stderr)
    if yes(settings, "ProtectHome"):
        for path in ("/home", "/root", "/run/user"):
            if os.path.isdir(path):
                check(mount("tmpfs", path, "tmpfs", MS_NOSUID | MS_NODEV | MS_RDONLY, "mode=0755"),
                      f"empty {path}")
    if yes(settings, "PrivateTmp"):
        for path in ("/tmp", "/var/tmp"):
            check(mount("tmpfs", path, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777"),
                  f"private {path}")


def private_devices():
    """A /dev of its own with the pseudo devices only, as systemd makes it."""
    nodes = [n for n in ("null", "zero", "full", "random", "urandom", "tty")
             if os.path.exists(f"/dev/{n}")]
    fds = {n: os.open(f"/dev/{n}", os.O_PATH) for n in nodes}
    pts = os.open("/dev/pts", os.O_PATH | os.O_DIRECTORY) if os.path.isdir("/dev/pts") else None
    check(mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755"), "private /dev")
    for name, fd in fds.items():
        with open(f"/dev/{name}", "w", encoding="ascii"):
            pass
        check(mount(f"/proc/self/fd/{fd}", f"/dev/{name}", None, MS_BIND), f"bind /dev/{name}")
        os.close(fd)
    if pts is not None:
        os.mkdir("/dev/pts")
        check(mount(f"/proc/self/fd/{pts}", "/dev/pts", None, MS_BIND), "bind /dev/pts")
        os.close(pts)
        os.symlink("pts/ptmx", "/dev/ptmx")
    os.mkdir("/dev/shm")
    check(mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777"), "/dev/shm")
    for link, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                         ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
        os.symlink(target, f"/dev/{link}")


def state_directories(settings, uid):
    """As systemd makes them for a dynamic user: /var/lib/private/NAME behind /var/lib/NAME."""
    made = []
    mode = int(last(settings, "StateDirectoryMode", "0755"), 8)
    for value in settings.get("StateDirectory", []):
        for name in value.split():
            private = os.path.join("/var/lib/private", name)
            os.makedirs("/var/lib/private", mode=0o700, exist_ok=True)
            os.chmod("/var/lib/private", 0o700)
            os.makedirs(private, exist_ok=True)
            for root, dirs, files in os.walk(private):
                for entry in [root] + [os.path.join(root, e) for e in dirs + files]:
                    os.lchown(entry, uid, uid)
            os.chmod(private, mode)
            link = os.path.join("/var/lib", name)
            if not os.path.islink(link):
                if os.path.exists(link):
                    fail(f"{link} exists and is not the state directory's symlink")
                os.symlink(os.path.join("private", name), link)
            made.append(private)
    return made


def drop_privileges(settings, uid):
    if "CapabilityBoundingSet" in settings and last(settings, "CapabilityBoundingSet") == "":
        with open("/proc/sys/kernel/cap_last_cap", encoding="ascii") as f:
            cap_last = int(f.read())
        for cap in range(cap_last + 1):
            check(libc.prctl(PR_CAPBSET_DROP, cap, 0, 0, 0), f"drop capability {cap}")
    os.setgroups([])
    os.setresgid(uid, uid, uid)
    os.setresuid(uid, uid, uid)  # also clears every capability
    if yes(settings, "NoNewPrivileges") or [v for v in settings.get("SystemCallFilter", []) if v]:
        check(libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), "no new privileges")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--unit", required=True)
    parser.add_argument("--uid", type=int, default=61875)
    parser.add_argument("--pid-file")
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    if os.geteuid() != 0:
        fail("must run as root")

    settings = parse_unit(args.unit)
    skipped = sorted(n for n in settings if n not in EMULATED and not n.startswith("Exec"))
    if skipped:
        print("unit_sandbox: not carried out: " + " ".join(skipped), file=sys.stderr)
    if not yes(settings, "DynamicUser"):
        fail("only units with DynamicUser=yes are supported")

    if args.pid_file:
        with open(args.pid_file, "w", encoding="ascii") as f:
            f.write(f"{os.getpid()}\n")
    command = args.command
    if not os.path.isabs(command[0]):
        fail(f"the command must be an absolute path, as in ExecStart=: {command[0]}")
    env = environment(settings, os.path.basename(args.unit).rsplit(".", 1)[0])
    writable = state_directories(settings, args.uid)
    protect_file_system(settings, writable)
    filters = build_filters(settings)
    drop_privileges(settings, args.uid)
    os.chdir(last(settings, "WorkingDirectory", "/"))
    os.umask(int(last(settings, "UMask", "0022"), 8))
    # The allow list goes last: loading a filter is itself a system call it might not list.
    for f in reversed(filters):
        f.load()
    os.execve(command[0], command, env)


if __name__ == "__main__":
    main()
