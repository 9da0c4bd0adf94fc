#!/usr/bin/python
# -*- coding: utf-8 -*-
# Marks one host as an operating-system image, or not one, with Quillfen, in one module run.
# Copyright: 2026 The Quillfen developers. All rights reserved (see LICENSE).

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: mark
short_description: Mark a host as an operating-system image, or not one, with Quillfen
version_added: 1.0.0
description:
  - Runs C(Quillfen set) or C(Quillfen reset) on the host, and tells from the files whether the
    mark changed and from the tool's printed lines whether it succeeded, all in one module run.
  - Quillfen exits with status 0 whatever happens, so the task fails when the tool's success
    line (C(Machine Marked as Image) or C(Machine Marked as Not Image)) is missing. The tool's
    lines are in the result (I(stdout_lines)).
  - The task is changed when a system details file holds other bytes after the run than before,
    or came or went. Which settings file the tool uses and whether a file is valid are the tool's
    own decisions, so the module looks, before and after the run, at the system details file that
    each settings file at I(settings_locations) names (its C(DIRECTORY_PATH), C(/),
    C(conf/SystemDetails.json)).
  - Which links may be followed is the tool's decision too, so the module reaches every file as
    the tool does, never through a link the tool would not follow. It walks the path one
    component at a time from C(/) with C(openat(O_PATH|O_NOFOLLOW)), reads each link itself, and
    follows it only where the tool does, in the folders above as at the end - when the link's
    owner owns the folder holding it and, unless the owner is root, also what it leads to; never
    on procfs; at most 40 links. A file behind any other link is not read (its state says so).
  - The file at the end is looked at with C(fstatat) first, and only a regular file is opened,
    with C(O_RDONLY|O_NONBLOCK|O_NOCTTY|O_NOFOLLOW) in the folder the walk found, and read, never
    past a bound. A FIFO, socket, device or directory is never opened for reading, so nothing on
    the host can make the module block or read without end.
  - The module reads the agent's files as the tool does - one object whose member values are
    strings or null, or the literal null, in UTF-8, escapes and stray bytes decoded as the tool
    decodes them - with a loop over the members that never recurses and keeps only the member it
    needs, so its memory stays within a small multiple of what it read whatever a file holds. A
    file the tool would refuse (nesting at any depth, another encoding, a byte-order mark, any
    JSON beyond that) is never an error of the module, and a NUL byte in C(DIRECTORY_PATH) names
    a file the tool takes as missing, as the module does.
  - Where the system details file is larger than I(details_read_limit), the module cannot tell
    whether its bytes changed and reports changed after every successful run.
options:
  command:
    description:
      - C(set) marks the host as an operating-system image, C(reset) as not one.
    type: str
    choices: [set, reset]
    default: set
  binary:
    description:
      - Where Quillfen is installed on the host.
    type: path
    default: /usr/sbin/Quillfen
  settings_locations:
    description:
      - Where the agent's settings file may be. The tool uses the first that exists; the module
        looks at the system details file that each of them names.
    type: list
    elements: path
    default:
      - /etc/vorn_agent/vornagentsettings.json
      - /etc/brimvale/vorn_agent/vornagentsettings.json
      - /etc/marrowgateagent/mgagentsettings.json
  settings_read_limit:
    description:
      - A settings file larger than this many bytes is not read by the module (the tool decides
        about it).
    type: int
    default: 1048576
  details_read_limit:
    description:
      - A system details file is read only to hash it (and, in diff or check mode, to read its
        C(IsImagedComputer) member when it is at most 16 MiB), and never past this many bytes.
    type: int
    default: 268435456
  root:
    description:
      - An image root mounted on the host, such as the tree a Packer or osbuild pipeline builds,
        to mark instead of the host. The image needs no Python of its own, only the package.
      - The tool installed inside it is run chrooted into it, as C(chroot ROOT BINARY COMMAND)
        runs it; I(binary) and I(settings_locations) are then paths inside the root, and so are
        the paths in the result, as the tool prints them. A root without the tool fails the task.
      - Every look of the module's is made inside the root, as the tool sees it there. The root's
        folder is opened once and every path (the settings locations, the agent's directory they
        name, the system details file, the binary) is walked from it, by the same link rule; an
        absolute link's target is taken from the root, and C(..) of the root is the root, as the
        kernel makes them in the chroot. So neither a path nor a link leads a look out of the
        root. What still could - a procfs link, a folder moved out of the root during the walk
        - is never looked through, and the look's state says why (in check mode, predicted
        unchanged).
      - Needs C(chroot) on the host (coreutils' or busybox's), run as root.
    type: path
    version_added: 1.2.0
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
attributes:
  check_mode:
    support: full
    details:
      - Quillfen has no dry run, so in check mode the tool is not run. The module predicts from
        the system details file as it is, named by the first settings file that exists (the one
        the tool would use), whether the mark would change. It is a prediction, not a run.
      - Predicted changed when the tool would accept the file and its C(IsImagedComputer) is not
        the value the command writes (a null or missing member included). A file already holding
        the value but not yet in the tool's layout, which a run would rewrite, is predicted
        unchanged. A file the tool would refuse, a file behind a link it would not follow, or no
        file at all, is predicted unchanged and never fails the task; the result's I(msg) says
        why. Diff mode or not, the prediction is the same.
  diff_mode:
    support: full
    details:
      - Shows the C(IsImagedComputer) member of each system details file whose bytes changed (in
        check mode, of the file the tool would use), before and after.
  platform:
    platforms: posix
notes:
  - Needs Python 3.6 or later on the host, and root (C(become)).
  - The task's C(timeout) keyword bounds the whole run, the tool's included.
requirements:
  - Quillfen installed on the host.
author:
  - The Quillfen developers (@quillfen)
'''

EXAMPLES = r'''
- name: Mark the golden images as operating-system images
  become: true
  quillfen.fleet.mark:
    command: set

- name: Mark the fleet as not images, with the tool where a package put it elsewhere
  become: true
  quillfen.fleet.mark:
    command: reset
    binary: /usr/local/sbin/Quillfen
  timeout: 300

- name: See which hosts a run would change, without running the tool
  become: true
  quillfen.fleet.mark:
    command: set
  check_mode: true
  diff: true

- name: Mark the image a pipeline has built and mounted at /mnt/image (its own Quillfen, chrooted)
  become: true
  quillfen.fleet.mark:
    command: set
    root: /mnt/image
'''

RETURN = r'''
command:
  description: The command word given to the tool.
  returned: always
  type: str
  sample: set
stdout_lines:
  description: The lines the tool printed; empty in check mode.
  returned: always
  type: list
  elements: str
  sample: [Machine Marked as Image]
stdout:
  description: What the tool printed, as one text; empty in check mode.
  returned: always
  type: str
  sample: "Machine Marked as Image\n"
rc:
  description: The tool's exit status, 0 whatever happened (it reports by its lines).
  returned: when the tool ran
  type: int
  sample: 0
delta:
  description: How long the tool ran on the host, start-up included; empty in check mode.
  returned: always
  type: str
  sample: "0:00:00.004512"
settings:
  description: What the module found at each settings location, in order.
  returned: always
  type: list
  elements: dict
  contains:
    path:
      description: The settings location.
      type: str
      sample: /etc/vorn_agent/vornagentsettings.json
    state:
      description:
        - C(read), C(missing), C(not a regular file), C(too large),
          C(behind a link the tool does not follow), C(named with a NUL byte, which the tool
          takes as missing), in an image root C(in a folder moved out of the image root during the
          look), or the error of the walk or the open.
      type: str
      sample: read
    details:
      description: The system details file it names; absent when it names none.
      type: str
      sample: /opt/vorn_agent/conf/SystemDetails.json
details:
  description: Each system details file named, before and after the run, by its bytes.
  returned: always
  type: list
  elements: dict
  contains:
    path:
      description: The system details file.
      type: str
      sample: /opt/vorn_agent/conf/SystemDetails.json
    before:
      description: Its state, size and SHA-256 before the run.
      type: dict
      sample: {state: read, size: 2388, sha256: 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08}
    after:
      description: The same after the run; equal to I(details[].before) in check mode.
      type: dict
      sample: {state: read, size: 2388, sha256: 60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752}
    changed:
      description: Whether the module counts this file as changed.
      type: bool
      sample: true
root:
  description: The image root marked, as given.
  returned: when I(root) is given
  type: str
  sample: /mnt/image
msg:
  description: What happened, in a line.
  returned: always
  type: str
  sample: "Quillfen set: the mark changed"
'''

import ctypes
import datetime
import errno
import hashlib
import json
import os
import re
import stat

from ansible.module_utils.basic import AnsibleModule

SUCCESS_LINES = {'set': 'Machine Marked as Image', 'reset': 'Machine Marked as Not Image'}
MARK_VALUES = {'set': 'true', 'reset': 'false'}
MARK_MEMBER = 'IsImagedComputer'
DIRECTORY_MEMBER = 'DIRECTORY_PATH'
DETAILS_SUFFIX = '/conf/SystemDetails.json'
# The member's value is shown from files up to this size; larger ones are only hashed.
PARSE_LIMIT = 16 * 1024 * 1024
CHUNK = 1024 * 1024
# A value longer than this is shown by its length alone: it cannot be either mark.
SHOWN_LIMIT = 1024

READ = 'read'
MISSING = 'missing'
NOT_REGULAR = 'not a regular file'
TOO_LARGE = 'too large'
LINK_REFUSED = 'behind a link the tool does not follow'
NUL_IN_PATH = 'named with a NUL byte, which the tool takes as missing'
# In an image root: what the module never looks through, since it could lead out of the root.
LEFT_ROOT = 'in a folder moved out of the image root during the look'
PROCFS_OUT = 'behind a procfs link, which may lead out of the image root'

# How many links one path may lead through, as many as the kernel (and the tool) follows.
MAX_LINKS = 40
PROC_SUPER_MAGIC = 0x9fa0


class Refused(Exception):
    """A path the tool would not read through; its argument is the look's state."""


def _libc():
    try:
        return ctypes.CDLL(None, use_errno=True)
    except OSError:
        return None


LIBC = _libc()


def is_procfs(fd):
    """Whether FD lies on procfs, where a link's text is not where the kernel leads; a file
    system that cannot be asked counts as procfs, as the tool counts it."""
    if LIBC is None:
        return True
    buffer = ctypes.create_string_buffer(256)   # struct statfs, f_type a long at its start
    if LIBC.fstatfs(fd, buffer) != 0:
        return True
    return ctypes.c_long.from_buffer(buffer).value == PROC_SUPER_MAGIC


def push_components(rest, path):
    """Puts PATH's components in front of those still to take (the next one last); a path ending
    in / or /. names a folder, so it keeps a final '.'."""
    parts = path.split('/')
    if parts[-1] in ('', '.'):
        rest.append('.')
    rest.extend(part for part in reversed(parts) if part not in ('', '.'))


class Root(object):
    """An image root, opened once: every look of the module's in it starts from this folder, as
    every path of the tool's does once it runs chrooted into it."""

    def __init__(self, path):
        self.path = path
        self.fd = os.open(path, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)


class Walk(object):
    """A path being walked: the folder reached (an O_PATH descriptor) and its status, the
    components still to take, and the owners of the links followed whose targets are not
    reached yet, each with the size REST has once its target is reached; in an image root, also
    the folders the walk came down through from the root, by device and inode.
    A walk TRUSTING links follows them by the tool's rule; otherwise it follows every link the
    kernel would, as a stat or an exec in the chroot does."""

    def __init__(self, root=None, trusting=True):
        self.root = root
        self.trusting = trusting
        self.folder = -1
        self.folder_status = None
        self.rest = []
        self.links = []
        self.followed = 0
        self.above = []

    def enter(self, fd, status=None):
        try:
            status = status or os.fstat(fd)
        except OSError:
            os.close(fd)
            raise
        if not stat.S_ISDIR(status.st_mode):
            os.close(fd)
            raise OSError(errno.ENOTDIR, os.strerror(errno.ENOTDIR))
        if self.folder >= 0:
            os.close(self.folder)
        self.folder, self.folder_status = fd, status

    def start(self, path):
        self.above = []
        if self.root is None:
            self.enter(os.open('/' if path.startswith('/') else '.',
                               os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC))
            return
        # Chrooted, the tool's / and its working directory are both the root.
        self.enter(os.open('.', os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=self.root.fd))

    def down(self, fd, status):
        above = (self.folder_status.st_dev, self.folder_status.st_ino)
        self.enter(fd, status)
        self.above.append(above)

    def up(self):
        """Takes '..'. In an image root, '..' of the root is the root, as the kernel makes it in
        the chroot, and any other '..' must lead back to the very folder the walk came down
        from: one moved out of the root meanwhile would lead the look out of it."""
        if self.root is not None and not self.above:
            return
        fd = os.open('..', os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=self.folder)
        try:
            status = os.fstat(fd)
        except OSError:
            os.close(fd)
            raise
        came_from = self.above.pop() if self.above else None
        if self.root is not None and (status.st_dev, status.st_ino) != came_from:
            os.close(fd)
            raise Refused(LEFT_ROOT)
        self.enter(fd, status)

    def reached(self, status):
        """Every link whose target the walk has just reached must be its owner's."""
        while self.links and self.links[-1][1] >= len(self.rest):
            if self.links[-1][0] != status.st_uid:
                raise Refused(LINK_REFUSED)
            self.links.pop()

    def follow(self, fd, link):
        """Follows the link open as FD only where the tool does: its owner owns the folder that
        holds it (root's link too: the folder's owner could have moved it there), it is not on
        procfs, and, unless root's, what it leads to is its owner's too."""
        try:
            self.followed += 1
            if self.followed > MAX_LINKS:
                raise OSError(errno.ELOOP, os.strerror(errno.ELOOP))
            if not self.trusting:
                # The kernel leads through a procfs link to what it names, wherever that is.
                if is_procfs(fd):
                    raise Refused(PROCFS_OUT)
            elif link.st_uid != self.folder_status.st_uid or is_procfs(fd):
                raise Refused(LINK_REFUSED)
            target = os.readlink('', dir_fd=fd)    # the very link whose owner was checked
        finally:
            os.close(fd)
        if not target:
            raise OSError(errno.ENOENT, os.strerror(errno.ENOENT))
        if self.trusting and link.st_uid != 0:
            self.links.append((link.st_uid, len(self.rest)))
        if target.startswith('/'):
            self.start(target)
        push_components(self.rest, target)
        self.reached(self.folder_status)

    def step(self):
        """Takes the next component; returns the name of the file at the end, or None."""
        name = self.rest.pop()
        last = not self.rest
        if last and name in ('.', '..'):
            raise OSError(errno.EISDIR, os.strerror(errno.EISDIR))
        if name == '..':
            self.up()
        elif name != '.':
            try:
                fd = os.open(name, os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=self.folder)
            except OSError as e:
                if e.errno != errno.ENOENT or not last:
                    raise
                self.reached(self.folder_status)    # missing: judged by its folder
                return name
            try:
                status = os.fstat(fd)
            except OSError:
                os.close(fd)
                raise
            if stat.S_ISLNK(status.st_mode):
                self.follow(fd, status)
                return None
            if last:
                os.close(fd)
                self.reached(status)
                return name
            self.down(fd, status)
        self.reached(self.folder_status)
        return None


def resolve(path, root=None, trusting=True):
    """The folder (an O_PATH descriptor, the caller's to close) that holds the file PATH leads
    to, and the file's name there, found as the tool finds it (chrooted into ROOT, when given):
    one component at a time, reading each link on the way and following it only where the tool
    would (every link but procfs's, unless TRUSTING). Raises Refused or OSError."""
    if not path or '\0' in path:
        # The C library would stop the path at the NUL and find another file; the tool does not.
        raise Refused(NUL_IN_PATH if path else MISSING)
    walk = Walk(root, trusting)
    try:
        walk.start(path)
        push_components(walk.rest, path)
        while True:
            if not walk.rest:
                raise OSError(errno.EISDIR, os.strerror(errno.EISDIR))
            name = walk.step()
            if name is not None:
                folder, walk.folder = walk.folder, -1
                return folder, name
    finally:
        if walk.folder >= 0:
            os.close(walk.folder)


def look(path, limit, keep_limit, root=None):
    """One look at a file, reached as the tool reaches it (in ROOT, when given): a regular file
    alone is opened (with O_NONBLOCK|O_NOCTTY|O_NOFOLLOW, in the folder the walk found) and read,
    never past LIMIT bytes. Returns its state, and for a file read its size and SHA-256, and its
    bytes when they fit KEEP_LIMIT."""
    try:
        folder, name = resolve(path, root)
    except Refused as e:
        return {'state': e.args[0]}
    except OSError as e:
        return {'state': MISSING if e.errno == errno.ENOENT else os.strerror(e.errno)}
    try:
        # Looked at before it is opened: opening a device can itself do something.
        if not stat.S_ISREG(os.stat(name, dir_fd=folder, follow_symlinks=False).st_mode):
            return {'state': NOT_REGULAR}
        fd = os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_NOFOLLOW | os.O_CLOEXEC,
                     dir_fd=folder)
    except OSError as e:
        return {'state': MISSING if e.errno == errno.ENOENT else os.strerror(e.errno)}
    finally:
        os.close(folder)
    try:
        return read_descriptor(fd, limit, keep_limit)
    except OSError as e:
        return {'state': os.strerror(e.errno)}
    finally:
        os.close(fd)


def exists(path, root=None):
    """The tool's presence test: a settings location is absent only where stat, following
    links, says there is no such file. In an image root, the module walks it as the kernel
    would in the chroot; a procfs link, which may lead out of the root, counts as present, as
    any other failure of stat does."""
    if root is None:
        try:
            os.stat(path)
        except OSError as e:
            return e.errno != errno.ENOENT
        except ValueError:      # a NUL byte: never one of the tool's locations
            return False
        return True
    try:
        folder, name = resolve(path, root, trusting=False)
    except Refused as e:
        return e.args[0] not in (NUL_IN_PATH, MISSING)
    except OSError as e:
        return e.errno != errno.ENOENT
    try:
        os.stat(name, dir_fd=folder, follow_symlinks=False)
    except OSError as e:
        return e.errno != errno.ENOENT
    finally:
        os.close(folder)
    return True


def read_descriptor(fd, limit, keep_limit):
    """Reads a regular file's bytes from FD up to LIMIT, hashing them as they come; a file that
    grows past LIMIT meanwhile is as too large as one that was."""
    status = os.fstat(fd)
    if not stat.S_ISREG(status.st_mode):
        return {'state': NOT_REGULAR}
    if status.st_size > limit:
        return {'state': TOO_LARGE, 'size': status.st_size}
    digest = hashlib.sha256()
    kept = [] if status.st_size <= keep_limit else None
    size = 0
    while True:
        chunk = os.read(fd, min(CHUNK, limit + 1 - size))
        if not chunk:
            break
        size += len(chunk)
        if size > limit:
            return {'state': TOO_LARGE, 'size': size}
        digest.update(chunk)
        if kept is not None:
            kept.append(chunk)
            if size > keep_limit:
                kept = None
    found = {'state': READ, 'size': size, 'sha256': digest.hexdigest()}
    if kept is not None:
        found['data'] = b''.join(kept)
    return found


# The agent's files as the tool reads them: UTF-8 JSON text holding one object whose member
# values are strings or null, or the literal null, with whitespace around it and nothing else.
# The grammar never nests, so the reader is a loop over members with no recursion, and every
# regular expression below repeats a group at most a bounded number of times, so that its
# engine's memory stays small whatever the input.
WHITESPACE = re.compile(br'[ \t\n\r]*')
PLAIN = br'[^"\\\x00-\x1f]*'
ESCAPE = br'\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4})'
STRING_RUN = re.compile(PLAIN + br'(?:' + ESCAPE + PLAIN + br'){0,1024}')
ONE_ESCAPE = re.compile(ESCAPE)
SURROGATE = re.compile(u'[\ud800-\udfff]')


def string_end(data, pos):
    """Where the string whose opening quote is at POS ends (after its closing quote), or None
    where the tool refuses it: a raw control byte, an unknown escape, no closing quote. Any other
    byte is taken, as the tool takes it."""
    pos += 1
    while True:
        pos = STRING_RUN.match(data, pos).end()
        if data[pos:pos + 1] == b'"':
            return pos + 1
        if not ONE_ESCAPE.match(data, pos):
            return None


def decoded(body):
    """A string's body (between its quotes, already checked) as the tool decodes it: escapes
    undone, a surrogate escaped alone and each byte outside well-formed UTF-8 made U+FFFD."""
    text = body.decode('utf-8', 'surrogateescape')    # a stray byte becomes a surrogate, alone
    if b'\\' in body:
        text = json.decoder.scanstring(text + '"', 0)[0]
    return SURROGATE.sub(u'\ufffd', text).encode('utf-8')


def members_skipped(names):
    """Up to 1024 members at once that need no decoding and are none of NAMES, each with its
    comma: one match of the engine instead of a loop turn each."""
    others = b'|'.join(re.escape(name) for name in names)
    return re.compile(br'(?:"(?!(?:' + others + br')")' + PLAIN + br'"[ \t\n\r]*:[ \t\n\r]*(?:"'
                      + PLAIN + br'"|null)[ \t\n\r]*,[ \t\n\r]*){0,1024}')


def read_members(data, names, shown_limit=None):
    """The members NAMES (bytes) of the document DATA as the tool reads it: a dict of the names
    present and their values (a null value is the empty text, the last of a name given twice
    wins; the literal null is read as an empty object, as the tool reads it), or None where the
    tool refuses it.
    A value longer than SHOWN_LIMIT bytes as written is given by that length, not decoded."""
    size = len(data)
    pos = WHITESPACE.match(data).end()
    if data.startswith(b'null', pos):
        return {} if WHITESPACE.match(data, pos + 4).end() == size else None
    if data[pos:pos + 1] != b'{':
        return None
    skip = members_skipped(names)
    longest = 6 * max(len(name) for name in names)   # a decoded byte is at most 6 written
    found = {}
    pos = WHITESPACE.match(data, pos + 1).end()
    if data[pos:pos + 1] == b'}':
        return found if WHITESPACE.match(data, pos + 1).end() == size else None
    while True:
        pos = skip.match(data, pos).end()
        if data[pos:pos + 1] != b'"':
            return None
        end = string_end(data, pos)
        if end is None:
            return None
        name = data[pos + 1:end - 1] if end - pos - 2 <= longest else None
        pos = WHITESPACE.match(data, end).end()
        if data[pos:pos + 1] != b':':
            return None
        pos = WHITESPACE.match(data, pos + 1).end()
        value = b''
        if data.startswith(b'null', pos):
            end = pos + 4
        elif data[pos:pos + 1] == b'"':
            end = string_end(data, pos)
            if end is None:
                return None
            value = (pos + 1, end - 1)
        else:
            return None     # a number, true, false, an object or an array, at any depth
        if name is not None:
            name = decoded(name)
            if name in names:
                if value:
                    start, stop = value
                    value = (stop - start if shown_limit is not None and stop - start > shown_limit
                             else decoded(data[start:stop]))
                found[name] = value
        pos = WHITESPACE.match(data, end).end()
        if data[pos:pos + 1] == b',':
            pos = WHITESPACE.match(data, pos + 1).end()
        elif data[pos:pos + 1] == b'}':
            return found if WHITESPACE.match(data, pos + 1).end() == size else None
        else:
            return None


def details_named(data):
    """The system details file a settings file's bytes name, as the tool builds its path
    (the directory as written, a missing or null one as empty), or None where they name none."""
    table = read_members(data, (DIRECTORY_MEMBER.encode(),))
    if table is None:
        return None
    directory = table.get(DIRECTORY_MEMBER.encode(), b'')
    return directory.decode('utf-8') + DETAILS_SUFFIX


def settings_in_use(looks):
    """The look at the settings file the tool uses: the first that exists, where a name that
    cannot be looked at for another reason than its absence exists, as the tool counts it."""
    for found in looks:
        if found['state'] != MISSING:
            return found
    return None


def mark_in(found):
    """What the tool reads from a look at a system details file: None where it would refuse it,
    False where it has no IsImagedComputer member, else that member's value (bytes, or its
    length where it is long)."""
    table = read_members(found['data'], (MARK_MEMBER.encode(),), SHOWN_LIMIT)
    if table is None:
        return None
    return table.get(MARK_MEMBER.encode(), False)


def mark_of(found):
    """The IsImagedComputer member as the diff shows it, from a look at a system details file."""
    if found['state'] != READ:
        return '(%s)' % found['state']
    if 'data' not in found:
        return '(%d bytes, not parsed)' % found['size']
    mark = mark_in(found)
    if mark is None:
        return '(a file the tool refuses)'
    if mark is False:
        return '(no %s member)' % MARK_MEMBER
    if not isinstance(mark, bytes):
        return '"%s": (a text of %d bytes as written)' % (MARK_MEMBER, mark)
    return '"%s": %s' % (MARK_MEMBER, json.dumps(mark.decode('utf-8'), ensure_ascii=False))


def predict(command, found):
    """Whether a run of COMMAND would change the file looked at, and why: a prediction from the
    file as it is, read as the tool reads it, never failing on what it holds."""
    want = MARK_VALUES[command]
    if found is None:
        return False, 'no system details file is named: a run would fail'
    if found['state'] != READ:
        return False, 'the file is %s: a run would fail' % found['state']
    if 'data' not in found:
        return True, 'the file is too large to read its mark, so a run would report changed'
    mark = mark_in(found)
    if mark is None:
        return False, 'the tool would refuse the file: a run would fail'
    if mark == want.encode():
        return False, 'the file already holds %s' % want
    return True, 'the mark would change to %s' % want


def file_changed(before, after, succeeded):
    """Changed when the bytes differ or the file came or went. Where they cannot be compared (a
    file too large to hash), a run that succeeded may have written them, so changed."""
    if (before['state'], before.get('sha256')) != (after['state'], after.get('sha256')):
        return True
    return succeeded and after['state'] == TOO_LARGE


def public(found):
    """A look as the result shows it: without the bytes."""
    return dict((key, value) for key, value in found.items() if key != 'data')


def diff_of(path, before_found, after_mark):
    return {'before_header': path, 'after_header': path,
            'before': mark_of(before_found) + '\n', 'after': after_mark + '\n'}


def look_at_settings(module, root):
    """Looks at every settings location; returns the looks and the system details files they
    name, each once, in order."""
    looks = []
    named = []
    for path in module.params['settings_locations']:
        if exists(path, root):
            found = look(path, module.params['settings_read_limit'],
                         module.params['settings_read_limit'], root)
            if found['state'] == MISSING:       # gone since, or refused: the tool still takes it
                found['state'] = os.strerror(errno.ENOENT)
        else:
            found = {'state': MISSING}
        shown = {'path': path, 'state': found['state']}
        if found['state'] == READ:
            details = details_named(found['data'])
            if details is not None:
                shown['details'] = details
                if details not in named:
                    named.append(details)
        looks.append(shown)
    return looks, named


def look_at_details(module, paths, root):
    keep = PARSE_LIMIT if (module.check_mode or module._diff) else 0
    return dict((path, look(path, module.params['details_read_limit'], keep, root))
                for path in paths)


def run_tool(module, root):
    """Runs the tool, in an image root chrooted into that very folder (the module's working
    directory, so that its path is not looked up again); returns its lines and how long it ran."""
    args = [module.params['binary'], module.params['command']]
    if root is not None:
        args[:0] = [module.get_bin_path('chroot', required=True), '.']
        os.fchdir(root.fd)
    start = datetime.datetime.now()
    rc, out, err = module.run_command(args, expand_user_and_vars=False)
    delta = datetime.datetime.now() - start
    return rc, out, err, str(delta)


def give_up(module, msg):
    module.fail_json(msg=msg, command=module.params['command'], stdout='', stdout_lines=[],
                     delta='', settings=[], details=[])


def open_root(module):
    """The image root, opened once, or None for the host itself."""
    path = module.params['root']
    if path is None:
        return None
    try:
        return Root(path)
    except OSError as e:
        give_up(module, 'The image root %s cannot be opened: %s' % (path, os.strerror(e.errno)))


def check_binary(module, root):
    binary = module.params['binary']
    if root is None:
        if not (os.path.isfile(binary) and os.access(binary, os.X_OK)):
            give_up(module, 'Quillfen is not installed at %s (set the binary option)' % binary)
        return
    # Found as an exec in the chroot finds it: every link followed, from the root.
    try:
        folder, name = resolve(binary, root, trusting=False)
        try:
            mode = os.stat(name, dir_fd=folder, follow_symlinks=False).st_mode
        finally:
            os.close(folder)
        state = 'not an executable file' if not (stat.S_ISREG(mode) and mode & 0o111) else None
    except Refused as e:
        state = e.args[0]
    except OSError as e:
        state = MISSING if e.errno == errno.ENOENT else os.strerror(e.errno)
    if state is not None:
        give_up(module, 'Quillfen is not installed in the image root %s: %s there is %s (install the '
                'package in the root, or set binary to its path inside the root)' % (root.path, binary, state))


def where(root):
    return '' if root is None else ' in the image root %s' % root.path


def predict_result(module, looks, before, root):
    command = module.params['command']
    in_use = settings_in_use(looks)
    details = in_use.get('details') if in_use else None
    found = before.get(details) if details else None
    changed, why = predict(command, found)
    result = {'changed': changed,
              'msg': 'check mode, a prediction from the file as it is%s: %s' % (where(root), why)}
    if changed and module._diff:
        result['diff'] = [diff_of(details, found, '"%s": "%s"' % (MARK_MEMBER, MARK_VALUES[command]))]
    return result


def run_result(module, before, after, out, root):
    command = module.params['command']
    succeeded = SUCCESS_LINES[command] in out.splitlines()
    changed_paths = [path for path in before if file_changed(before[path], after[path], succeeded)]
    result = {'changed': bool(changed_paths)}
    if module._diff:
        result['diff'] = [diff_of(path, before[path], mark_of(after[path])) for path in changed_paths]
    if not succeeded:
        lines = ' / '.join(out.splitlines()) or 'nothing'
        result['failed'] = True
        result['msg'] = 'Quillfen %s%s printed no success line; it printed: %s' % (command, where(root), lines)
    else:
        result['msg'] = 'Quillfen %s%s: %s' % (
            command, where(root), 'the mark changed' if changed_paths else 'the file was already so')
    return result, changed_paths


def main():
    module = AnsibleModule(
        argument_spec=dict(
            command=dict(type='str', choices=['set', 'reset'], default='set'),
            binary=dict(type='path', default='/usr/sbin/Quillfen'),
            settings_locations=dict(type='list', elements='path', default=[
                '/etc/vorn_agent/vornagentsettings.json',
                '/etc/brimvale/vorn_agent/vornagentsettings.json',
                '/etc/marrowgateagent/mgagentsettings.json']),
            settings_read_limit=dict(type='int', default=1048576),
            details_read_limit=dict(type='int', default=268435456),
            root=dict(type='path'),
        ),
        supports_check_mode=True,
    )
    root = open_root(module)
    check_binary(module, root)
    looks, named = look_at_settings(module, root)
    before = look_at_details(module, named, root)
    result = {'command': module.params['command'], 'stdout': '', 'stdout_lines': [], 'delta': '',
              'settings': looks}
    if root is not None:
        result['root'] = root.path
    if module.check_mode:
        result.update(predict_result(module, looks, before, root))
        result['details'] = [{'path': path, 'before': public(before[path]),
                              'after': public(before[path]), 'changed': False} for path in named]
        module.exit_json(**result)
    rc, out, err, delta = run_tool(module, root)
    after = look_at_details(module, named, root)
    outcome, changed_paths = run_result(module, before, after, out, root)
    result.update(outcome)
    result.update(stdout=out, stdout_lines=out.splitlines(), delta=delta, rc=rc)
    if err:
        result['stderr'] = err
    result['details'] = [{'path': path, 'before': public(before[path]), 'after': public(after[path]),
                          'changed': path in changed_paths} for path in named]
    if result.get('failed') and rc != 0 and err.strip():
        # Not the tool's own status, always 0: chroot could not run it.
        result['msg'] += '; the command ended with status %d: %s' % (rc, err.strip().splitlines()[-1])
    if result.get('failed'):
        module.fail_json(**result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
