# Unit tests of the mark module: its looks at files of every kind, what it reads from a settings
# file, its prediction and comparison, and whole runs against a stand-in for the tool.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

import ast
import errno
import hashlib
import json
import os
import signal
import stat
import tracemalloc

import pytest

from ansible.module_utils import basic
from ansible.module_utils.common.text.converters import to_bytes
from ansible_collections.quillfen.fleet.plugins.modules import mark

ORIGINAL = b'{\n  "HostName": "build-17",\n  "IsImagedComputer": "false"\n}\n'
MARKED = b'{\n"HostName": "build-17",\n"IsImagedComputer": "true"\n}'


USER = 64124    # the agent's own user, who may own its folder and links in it, never root's


def make(tmp_path, kind):
    """Puts a file of KIND at tmp_path/f (or reached through it) and returns the path to look at.
    tmp_path is root's, as /etc and /opt are; the agent's user owns what it says."""
    path = tmp_path / 'f'
    if kind == 'regular':
        path.write_bytes(ORIGINAL)
    elif kind == 'large':
        path.write_bytes(b' ' * 2048)
    elif kind == 'sparse':
        with open(str(path), 'wb') as f:
            f.truncate(1 << 40)
    elif kind == 'fifo':
        os.mkfifo(str(path))
    elif kind == 'directory':
        path.mkdir()
    elif kind in ('link', 'user link', 'zero', 'dangling', 'loop'):
        (tmp_path / 'target').write_bytes(ORIGINAL)
        path.symlink_to({'zero': '/dev/zero', 'dangling': 'nowhere', 'loop': 'f'}.get(kind, 'target'))
        if kind == 'user link':     # the user's link to its own file, but in root's folder
            os.lchown(str(path), USER, USER)
            os.chown(str(tmp_path / 'target'), USER, USER)
    elif kind in ('own', 'root file', 'root folder'):
        # The user's folder holds the user's link conf, to the user's folder or to root's.
        agent = tmp_path / 'agent'
        agent.mkdir()
        secret = tmp_path / ('own' if kind == 'own' else 'secret')
        secret.mkdir(mode=0o700)
        (secret / 'SystemDetails.json').write_bytes(ORIGINAL)
        (secret / 'SystemDetails.json').chmod(0o600)
        (agent / 'conf').symlink_to(secret if kind != 'root file' else secret / 'SystemDetails.json')
        if kind == 'own':
            for owned in (secret, secret / 'SystemDetails.json'):
                os.chown(str(owned), USER, USER)
        for owned in (agent, agent / 'conf'):
            os.lchown(str(owned), USER, USER)
        return str(agent / 'conf' if kind == 'root file' else agent / 'conf' / 'SystemDetails.json')
    elif kind == 'above':      # the user's link in a folder above the file, to root's folder
        (tmp_path / 'real').mkdir()
        (tmp_path / 'real' / 'f').write_bytes(ORIGINAL)
        (tmp_path / 'up').symlink_to('real')
        os.lchown(str(tmp_path / 'up'), USER, USER)
        return str(tmp_path / 'up' / 'f')
    elif kind == 'procfs':
        return '/proc/self/root' + str(tmp_path / 'target')
    elif kind == 'nul':
        return str(path) + '\0x'
    return str(path)


# kind, the state expected, whether the bytes are kept (keep limit 1 KiB): every link as the tool
# judges it (src/trusted_file.cpp), in the folders above as at the end
LOOKS = [
    ('regular', mark.READ, True),
    ('large', mark.READ, False),            # hashed, but past the keep limit
    ('sparse', mark.TOO_LARGE, False),      # a TiB never read
    ('fifo', mark.NOT_REGULAR, False),      # never opened: a blocking open would hang
    ('directory', mark.NOT_REGULAR, False),
    ('link', mark.READ, True),              # root's link in root's folder
    ('zero', mark.NOT_REGULAR, False),      # followed to a device, which is never opened
    ('dangling', mark.MISSING, False),
    ('loop', os.strerror(errno.ELOOP), False),
    ('none', mark.MISSING, False),
    ('own', mark.READ, True),               # the user's link, to the user's own folder
    ('user link', mark.LINK_REFUSED, False),
    ('root folder', mark.LINK_REFUSED, False),   # the user's conf, to root's 0700 folder
    ('root file', mark.LINK_REFUSED, False),
    ('above', mark.LINK_REFUSED, False),
    ('procfs', mark.LINK_REFUSED, False),
    ('nul', mark.NUL_IN_PATH, False),
]


@pytest.mark.parametrize('kind, state, kept', LOOKS)
def test_look(tmp_path, kind, state, kept):
    path = make(tmp_path, kind)
    # A look that blocks (a FIFO opened without O_NONBLOCK) fails here instead of hanging.
    signal.signal(signal.SIGALRM, lambda signum, frame: pytest.fail('the look blocked'))
    signal.alarm(10)
    try:
        found = mark.look(path, 4096, 1024)
    finally:
        signal.alarm(0)
    assert found['state'] == state
    assert ('data' in found) == kept
    if kept:
        assert found['data'] == ORIGINAL
    if state == mark.READ:
        data = open(path, 'rb').read()
        assert found['sha256'] == hashlib.sha256(data).hexdigest()
        assert found['size'] == len(data)


def test_look_walks_and_opens_only_a_regular_file_without_blocking(tmp_path, monkeypatch):
    """Every component is opened O_PATH|O_NOFOLLOW in the folder before it, the file alone for
    reading, in its folder, with O_NOFOLLOW and neither blocking nor taking a terminal; nothing
    is looked up by its whole path again."""
    path = make(tmp_path, 'link')
    opened = []
    real_open = os.open
    monkeypatch.setattr(mark.os, 'open', lambda p, flags, dir_fd=None: opened.append(
        (p, flags, dir_fd)) or real_open(p, flags, dir_fd=dir_fd))
    real_stat = os.stat
    monkeypatch.setattr(mark.os, 'stat', lambda p, dir_fd, follow_symlinks: real_stat(
        p, dir_fd=dir_fd, follow_symlinks=follow_symlinks))
    assert mark.look(path, 4096, 0)['state'] == mark.READ
    *walked, (name, flags, folder) = opened
    assert walked[0][:2] == ('/', os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    assert all(flags & os.O_PATH and flags & os.O_NOFOLLOW and folder is not None
               for step, flags, folder in walked[1:])
    assert [step for step, flags, folder in walked[1:]] == str(tmp_path).split('/')[1:] + ['f', 'target']
    wanted = os.O_NONBLOCK | os.O_NOCTTY | os.O_NOFOLLOW
    assert (name, flags & (wanted | os.O_PATH | os.O_ACCMODE)) == ('target', os.O_RDONLY | wanted)
    assert folder is not None


def deep(depth):
    return b'{"IsImagedComputer": ' + b'[' * depth + b']' * depth + b'}'


# a system details file's bytes, what the tool reads of IsImagedComputer in them: its value, None
# where it refuses the file, False for no such member (src/json_reader.cpp); null is an empty
# object, which the tool marks
DOCUMENTS = [
    (b'{"IsImagedComputer": "true"}', b'true'),
    (b' \t\r\n{ "IsImagedComputer" : "true" , "a" : "b" }\n ', b'true'),
    (b'{}', False),
    (b'{"a": "b"}', False),
    (b'{"IsImagedComputer": null}', b''),                 # accepted, marked as the empty text
    (b'null', False),
    (b' null\n', False),
    (b'{"IsImagedComputer": "a", "IsImagedComputer": "b"}', b'b'),     # the last one
    (b'{"IsImagedComputer": "b", "IsImagedComputer": null}', b''),
    (b'{"Is\\u0049maged\\u0043omputer": "\\u0074rue"}', b'true'),      # names compared decoded
    (b'{"isImagedComputer": "true"}', False),
    (b'{"IsImagedComputer": "\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9"}', b'"\\/\b\f\n\r\t\xc3\xa9'),
    (b'{"IsImagedComputer": "\\ud83d\\ude00\\ud800\\udc00"}', b'\xf0\x9f\x98\x80\xf0\x90\x80\x80'),
    (b'{"IsImagedComputer": "\\ud800\\u0041\\udc00"}', b'\xef\xbf\xbdA\xef\xbf\xbd'),  # alone: U+FFFD
    (b'{"IsImagedComputer": "\xff\xe2\x82A\xed\xa0\x80\xc0\xaf"}',      # each stray byte alone
     b'\xef\xbf\xbd' * 3 + b'A' + b'\xef\xbf\xbd' * 5),
    (b'{"IsImagedComputer": "\x7f\\u0000"}', b'\x7f\x00'),
    (b'{"\xff": "x"}', False),
    (b'', None),
    (b' ', None),
    (b'\xef\xbb\xbf{"IsImagedComputer": "true"}', None),         # a byte-order mark
    ('{"IsImagedComputer": "true"}'.encode('utf-16'), None),     # another encoding
    ('{"IsImagedComputer": "true"}'.encode('utf-16-le'), None),
    (b'{"IsImagedComputer": true}', None),
    (b'{"IsImagedComputer": "true", "a": 1}', None),
    (b'{"a": false}', None),
    (b'{"a": {}}', None),
    (b'{"a": []}', None),
    (deep(5000), None),                         # nested at any depth: refused, never recursed
    (b'{"a": "' + b'[' * 100000 + b'"}', False),
    (b'[]', None),
    (b'"true"', None),
    (b'nul', None),
    (b'null x', None),
    (b'{"a": "b",}', None),
    (b'{"a": "b"', None),
    (b'{"a" "b"}', None),
    (b'{"a": "b"}}', None),
    (b'{"a": "b"} {}', None),
    (b'{a: "b"}', None),
    (b"{'a': 'b'}", None),
    (b'{"a": "\x1f"}', None),                   # a raw control byte
    (b'{"a": "\\x41"}', None),
    (b'{"a": "\\u00G1"}', None),
    (b'{"a": "\\u004"}', None),
    (b'{"a": NaN}', None),
    (b'{"a": nul}', None),
    (b'{"a": "b"}\x00', None),
    (b'\x0c{}', None),                          # only space, tab, CR and LF are whitespace
]


@pytest.mark.parametrize('data, mark_read', DOCUMENTS)
def test_the_reader_takes_exactly_what_the_tool_takes(data, mark_read):
    found = mark.read_members(data, (b'IsImagedComputer',))
    if isinstance(found, dict):
        found = found.get(b'IsImagedComputer', False)
    assert found == mark_read


# 16 MiB a piece, each as hostile to a parser as it can be: the reader's memory beyond the bytes
# it was given stays under a fraction of them, and nothing recurses.
HOSTILE = {
    'arrays': lambda: b'{"a": [' + b'{},' * ((16 << 20) // 3) + b'{}]}',
    'deep': lambda: b'{"IsImagedComputer": ' + b'[' * (16 << 20) + b'}',
    'escapes': lambda: b'{"IsImagedComputer": "' + b'\\n' * (8 << 20) + b'"}',
    'stray bytes': lambda: b'{"IsImagedComputer": "' + b'\xff' * (16 << 20) + b'"}',
    'members': lambda: b'{' + b'"a":"b",' * (2 << 20) + b'"IsImagedComputer": "true"}',
}


@pytest.mark.parametrize('kind', sorted(HOSTILE))
def test_the_reader_needs_little_memory_whatever_it_reads(kind):
    data = HOSTILE[kind]()
    tracemalloc.start()
    try:
        mark.mark_of(read(data))
        mark.predict('set', read(data))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < len(data) // 4


# a settings file's bytes, the system details file they name (src/agent_files.cpp)
NAMED = [
    (b'{"DIRECTORY_PATH": "/opt/vorn_agent"}', '/opt/vorn_agent/conf/SystemDetails.json'),
    (b'{"DIRECTORY_PATH": "/opt/a/"}', '/opt/a//conf/SystemDetails.json'),   # joined as written
    (b'{"DIRECTORY_PATH": null}', '/conf/SystemDetails.json'),
    (b'null', '/conf/SystemDetails.json'),
    (b'{"AGENT_VERSION": "7"}', '/conf/SystemDetails.json'),
    (b'{"DIRECTORY_PATH": "/a", "DIRECTORY_PATH": "/b"}', '/b/conf/SystemDetails.json'),
    (b'{"DIRECTORY_\\u0050ATH": "\\/opt\\/\\u00e9"}', u'/opt/\u00e9/conf/SystemDetails.json'),
    (b'{"DIRECTORY_PATH": "/opt/\xff"}', u'/opt/\ufffd/conf/SystemDetails.json'),
    (b'{"DIRECTORY_PATH": "/opt\\u0000/x"}', '/opt\0/x/conf/SystemDetails.json'),
    (b'{"DIRECTORY_PATH": 7}', None),
    (b'{"DIRECTORY_PATH": "/opt", "A": ' + b'[' * 5000 + b']' * 5000 + b'}', None),
    (b'["DIRECTORY_PATH"]', None),
    (b'{"DIRECTORY_PATH": "/opt/a"', None),
]


@pytest.mark.parametrize('data, details', NAMED)
def test_details_named(data, details):
    assert mark.details_named(data) == details


def read(data):
    return {'state': mark.READ, 'size': len(data), 'sha256': hashlib.sha256(data).hexdigest(), 'data': data}


# command, the look at the file in use, predicted changed
PREDICTIONS = [
    ('set', read(ORIGINAL), True),
    ('set', read(MARKED), False),
    ('reset', read(MARKED), True),
    ('reset', read(ORIGINAL), False),
    ('set', read(b'{"HostName": "x"}'), True),                       # no member yet
    ('set', read(b'{"IsImagedComputer": null}'), True),              # accepted, and marked
    ('set', read(b'{"IsImagedComputer": "true", "HostName": null}'), False),
    ('set', read(b'{"IsImagedComputer": "true", "HostName": "x"}'), False),   # not in layout
    ('set', read(b'{"IsImagedComputer": false}'), False),            # the tool would refuse it
    ('set', read(deep(5000)), False),
    ('set', read(b'null'), True),                                    # marked as an empty object
    ('set', read(b'not json'), False),
    ('set', {'state': mark.LINK_REFUSED}, False),
    ('set', {'state': mark.NOT_REGULAR}, False),
    ('set', {'state': mark.MISSING}, False),
    ('set', {'state': mark.READ, 'size': 1 << 30, 'sha256': '0'}, True),
    ('set', None, False),
]


@pytest.mark.parametrize('command, found, changed', PREDICTIONS)
def test_predict(command, found, changed):
    assert mark.predict(command, found)[0] == changed


# before, after, the tool succeeded, changed
COMPARISONS = [
    (read(ORIGINAL), read(MARKED), True, True),
    (read(MARKED), read(MARKED), True, False),
    (read(ORIGINAL), read(MARKED), False, True),             # the bytes say so, whatever the line
    ({'state': mark.MISSING}, read(MARKED), True, True),     # came
    (read(MARKED), {'state': mark.MISSING}, True, True),     # went
    ({'state': mark.NOT_REGULAR}, {'state': mark.NOT_REGULAR}, False, False),
    ({'state': mark.LINK_REFUSED}, {'state': mark.LINK_REFUSED}, True, False),
    ({'state': mark.TOO_LARGE}, {'state': mark.TOO_LARGE}, True, True),
]


@pytest.mark.parametrize('before, after, succeeded, changed', COMPARISONS)
def test_file_changed(before, after, succeeded, changed):
    assert mark.file_changed(before, after, succeeded) == changed


def test_settings_in_use_is_the_first_that_exists():
    looks = [{'state': mark.MISSING, 'path': 'a'}, {'state': mark.NOT_REGULAR, 'path': 'b'},
             {'state': mark.READ, 'path': 'c'}]
    assert mark.settings_in_use(looks)['path'] == 'b'
    assert mark.settings_in_use(looks[:1]) is None


class Exited(Exception):
    pass


def run_module(monkeypatch, args, check_mode=False, diff=False):
    """Runs the module's main with ARGS; returns its result and whether it failed."""
    args = dict(args, _ansible_check_mode=check_mode, _ansible_diff=diff)
    monkeypatch.setattr(basic, '_ANSIBLE_ARGS', to_bytes(json.dumps({'ANSIBLE_MODULE_ARGS': args})))

    def leave(failed):
        def exit_with(self, **result):
            raise Exited(result, failed)
        return exit_with

    monkeypatch.setattr(basic.AnsibleModule, 'exit_json', leave(False))
    monkeypatch.setattr(basic.AnsibleModule, 'fail_json', leave(True))
    with pytest.raises(Exited) as exited:
        mark.main()
    return exited.value.args


def agent(tmp_path, name, details):
    """An agent folder NAME holding DETAILS as its system details file; returns its path."""
    folder = tmp_path / name
    (folder / 'conf').mkdir(parents=True)
    (folder / 'conf' / 'SystemDetails.json').write_bytes(details)
    return str(folder)


def stand_in(tmp_path, script):
    """A stand-in for the tool: a shell script, run as the tool is."""
    path = tmp_path / 'Quillfen'
    path.write_text(u'#!/bin/sh\n' + script)
    path.chmod(stat.S_IRWXU)
    return str(path)


# what the stand-in does, the lines it prints, the run's changed and failed, which files changed
SUCCESS = 'Machine Marked as Image'
RUNS = [
    ('printf %s "$MARKED" > "$A"', [SUCCESS], True, False, [True, False]),
    ('', [SUCCESS], False, False, [False, False]),
    ('', ['Corrupted System Details File : /opt/x'], False, True, [False, False]),
    ('printf %s "$MARKED" > "$B"', [SUCCESS], True, False, [False, True]),
    ('printf %s "$MARKED" > "$A"', ['Unable to Marshal the System Details.'], True, True, [True, False]),
    ('', ['Machine Marked as Not Image'], False, True, [False, False]),   # the other command's line
    ('', [], False, True, [False, False]),
]


@pytest.mark.parametrize('script, lines, changed, failed, files', RUNS)
def test_run(tmp_path, monkeypatch, script, lines, changed, failed, files):
    """Two settings files naming different folders: each folder is compared with its own look."""
    a = agent(tmp_path, 'a', ORIGINAL)
    b = agent(tmp_path, 'b', MARKED.replace(b'build-17', b'build-99'))
    first, second = tmp_path / 'first.json', tmp_path / 'second.json'
    first.write_text(json.dumps({'DIRECTORY_PATH': a}))
    second.write_text(json.dumps({'DIRECTORY_PATH': b}))
    monkeypatch.setenv('A', a + '/conf/SystemDetails.json')
    monkeypatch.setenv('B', b + '/conf/SystemDetails.json')
    monkeypatch.setenv('MARKED', MARKED.decode())
    printed = ''.join("echo '%s'\n" % line for line in lines)
    args = {'command': 'set', 'binary': stand_in(tmp_path, script + '\n' + printed),
            'settings_locations': [str(tmp_path / 'none.json'), str(first), str(second)]}
    result, did_fail = run_module(monkeypatch, args, diff=True)
    assert (result['changed'], did_fail) == (changed, failed)
    assert [entry['changed'] for entry in result['details']] == files
    assert [entry['path'] for entry in result['details']] == [os.environ['A'], os.environ['B']]
    assert result['stdout_lines'] == lines
    if failed:
        assert result['msg'].endswith(' / '.join(lines) or 'nothing')
    assert [d['before_header'] for d in result['diff']] == [
        path for path, was in zip([os.environ['A'], os.environ['B']], files) if was]
    for entry in result['diff']:
        assert (entry['before'], entry['after']) == ('"IsImagedComputer": "%s"\n' % (
            'false' if entry['before_header'] == os.environ['A'] else 'true'), '"IsImagedComputer": "true"\n')


@pytest.mark.parametrize('first_details, changed, diff', [
    (ORIGINAL, True, True), (MARKED, False, True), (ORIGINAL, True, False), (MARKED, False, False)])
def test_check_mode_predicts_from_the_settings_file_in_use(tmp_path, monkeypatch, first_details, changed, diff):
    """The tool is not run, and the prediction comes from the folder the first settings file
    names, not the second's, which here holds the opposite; without --diff as with it."""
    a = agent(tmp_path, 'a', first_details)
    b = agent(tmp_path, 'b', MARKED if first_details == ORIGINAL else ORIGINAL)
    locations = []
    for name, folder in (('first.json', a), ('second.json', b)):
        (tmp_path / name).write_text(json.dumps({'DIRECTORY_PATH': folder}))
        locations.append(str(tmp_path / name))
    ran = tmp_path / 'ran'
    args = {'command': 'set', 'binary': stand_in(tmp_path, 'touch %s\n' % ran), 'settings_locations': locations}
    result, did_fail = run_module(monkeypatch, args, check_mode=True, diff=diff)
    assert not ran.exists()
    assert (result['changed'], did_fail) == (changed, False)
    assert 'prediction' in result['msg']
    assert ('diff' in result) == (changed and diff)
    if changed and diff:
        assert result['diff'] == [{'before_header': a + '/conf/SystemDetails.json',
                                   'after_header': a + '/conf/SystemDetails.json',
                                   'before': '"IsImagedComputer": "false"\n',
                                   'after': '"IsImagedComputer": "true"\n'}]


# What the agent's user can put in the files (each owned by that user, its folder reached through
# root's link where it is the settings file): the mark's member nested 5000 deep; a NUL byte in
# DIRECTORY_PATH; conf made a link to root's 0700 folder holding root's 0600 file. The tool
# refuses each; the module predicts unchanged and says why, reads nothing through the link, and
# never fails before the tool has run.
def hostile_host(tmp_path, kind):
    """Returns the settings locations of a host whose agent's user did KIND."""
    etc, agent = tmp_path / 'etc', tmp_path / 'agent'
    (agent / 'etc').mkdir(parents=True)
    etc.mkdir()
    (etc / 'vorn_agent').symlink_to(agent / 'etc')
    directory = str(agent) + ('\0' if kind == 'nul' else '')
    (agent / 'etc' / 'settings.json').write_text(json.dumps({'DIRECTORY_PATH': directory}))
    if kind == 'link':
        secret = tmp_path / 'secret'
        secret.mkdir(mode=0o700)
        (secret / 'SystemDetails.json').write_bytes(b'{"IsImagedComputer": "root-only-secret"}')
        (secret / 'SystemDetails.json').chmod(0o600)
        (agent / 'conf').symlink_to(secret)
    else:
        (agent / 'conf').mkdir()
        (agent / 'conf' / 'SystemDetails.json').write_bytes(deep(5000) if kind == 'deep' else ORIGINAL)
    for path, dummy, files in os.walk(str(agent)):
        for name in ['.'] + files + (['conf'] if path == str(agent) else []):
            os.lchown(os.path.join(path, name), USER, USER)
    return [str(etc / 'vorn_agent' / 'settings.json')]


# kind, the state of the look at the system details file, what the prediction's msg says
HOSTILE_HOSTS = [
    ('deep', mark.READ, 'the tool would refuse the file'),
    ('nul', mark.NUL_IN_PATH, 'NUL'),
    ('link', mark.LINK_REFUSED, 'a link the tool does not follow'),
]


@pytest.mark.parametrize('kind, state, why', HOSTILE_HOSTS)
@pytest.mark.parametrize('check_mode', [True, False])
def test_what_the_tool_refuses_is_predicted_unchanged_and_runs_it(tmp_path, monkeypatch, kind, state, why, check_mode):
    ran = tmp_path / 'ran'
    refused = 'Unable to read the System Details : x' if kind != 'deep' else 'Corrupted System Details File : x'
    args = {'command': 'set', 'binary': stand_in(tmp_path, 'touch %s\necho "%s"\n' % (ran, refused)),
            'settings_locations': hostile_host(tmp_path, kind)}
    result, did_fail = run_module(monkeypatch, args, check_mode=check_mode, diff=True)
    assert [entry['before']['state'] for entry in result['details']] == [state]
    assert 'root-only-secret' not in json.dumps(result)
    if check_mode:
        assert (result['changed'], did_fail, ran.exists()) == (False, False, False)
        assert why in result['msg'] and 'diff' not in result
    else:
        assert (result['changed'], did_fail, ran.exists()) == (False, True, True)
        assert result['stdout_lines'] == [refused]


def test_a_missing_tool_fails_with_its_path(tmp_path, monkeypatch):
    result, did_fail = run_module(monkeypatch, {'binary': str(tmp_path / 'absent')})
    assert did_fail and str(tmp_path / 'absent') in result['msg']


def test_the_module_is_python_3_6():
    """The hosts run it with their own Python, 3.6 on RHEL 8: its grammar must be 3.6's."""
    source = open(mark.__file__).read()
    ast.parse(source, feature_version=(3, 6))


# An image root at tmp_path/root, and beside it, outside the root, a decoy at every place a look
# that escaped the root by one step would reach: the module must find what the tool, chrooted into
# the root, finds, and open nothing outside it.
INSIDE = b'{"IsImagedComputer": "inside"}'
DECOY = b'{"IsImagedComputer": "decoy-outside-the-root"}'


def image_root(tmp_path, links=()):
    """Makes the root, with root's folders a/b and root's file f, the agent's user's folder u
    holding its own file own, and LINKS: (path in the root, target, owner)."""
    root = tmp_path / 'root'
    (root / 'a' / 'b').mkdir(parents=True)
    (root / 'u').mkdir()
    (root / 'f').write_bytes(INSIDE)
    (root / 'u' / 'own').write_bytes(INSIDE)
    for owned in (root / 'u', root / 'u' / 'own'):
        os.chown(str(owned), USER, USER)
    (tmp_path / 'f').write_bytes(DECOY)
    (tmp_path / 'out').mkdir()
    for path, target, owner in links:
        os.symlink(target.replace('TMP', str(tmp_path)), str(root / path))
        os.lchown(str(root / path), owner, owner)
    return mark.Root(str(root))


def confined(monkeypatch, root):
    """Fails the test at any descriptor the module opens outside ROOT."""
    real_open = os.open
    inside = os.readlink('/proc/self/fd/%d' % root.fd)

    def open_inside(path, flags, mode=0o777, dir_fd=None):
        fd = real_open(path, flags, mode, dir_fd=dir_fd)
        reached = os.readlink('/proc/self/fd/%d' % fd)
        if reached != inside and not reached.startswith(inside + '/'):
            os.close(fd)
            pytest.fail('a look left the root: %s' % reached)
        return fd
    monkeypatch.setattr(mark.os, 'open', open_inside)


# the path looked at in the root, its links, the state, whether the inside file was read: `..`
# past the root and links leading out, absolute or relative, end inside as in the chroot, and the
# tool's link rule holds there as on the host
ROOT_LOOKS = [
    ('/f', [], mark.READ, True),
    ('f', [], mark.READ, True),                                 # the chroot's working directory
    ('/../f', [], mark.READ, True),                             # .. of the root is the root
    ('a/b/../../../../f', [], mark.READ, True),
    ('/a/up/f', [('a/up', '../..', 0)], mark.READ, True),       # a relative link climbing out
    ('/a/abs', [('a/abs', '/f', 0)], mark.READ, True),          # an absolute one, from the root
    ('/a/abs', [('a/abs', '/../../f', 0)], mark.READ, True),
    ('/a/host', [('a/host', 'TMP/f', 0)], mark.MISSING, False),    # the decoy's host path, inside
    ('/a/mine', [('a/mine', '/f', USER)], mark.LINK_REFUSED, False),   # the user's, in root's folder
    ('/u/out', [('u/out', '../../f', USER)], mark.LINK_REFUSED, False),  # to root's file, at the top
    ('/u/out', [('u/out', '/../u/own', USER)], mark.READ, True),   # to its own file
    ('/a/loop', [('a/loop', '/a/loop', 0)], os.strerror(errno.ELOOP), False),
    ('/f\0', [], mark.NUL_IN_PATH, False),
]


@pytest.mark.parametrize('path, links, state, read_inside', ROOT_LOOKS)
def test_look_in_a_root(tmp_path, monkeypatch, path, links, state, read_inside):
    root = image_root(tmp_path, links)
    confined(monkeypatch, root)
    found = mark.look(path, 4096, 1024, root)
    assert found['state'] == state
    assert (found.get('data') == INSIDE) == read_inside


# a settings location in the root, its links, whether the tool's presence test (stat, following
# every link the kernel follows, in the chroot) finds it
ROOT_PRESENCE = [
    ('/f', [], True),
    ('/none', [], False),
    ('/../../f', [], True),
    ('/a/abs', [('a/abs', '/../f', 0)], True),
    ('/a/host', [('a/host', 'TMP/f', 0)], False),        # present outside the root alone
    ('/a/up/out/f', [('a/up', '../../..', 0)], False),   # tmp_path/out is outside
    ('/a/mine', [('a/mine', '/f', USER)], True),         # stat follows any link
    ('/a/dangling', [('a/dangling', 'nowhere', 0)], False),
    ('/a/loop', [('a/loop', '/a/loop', 0)], True),       # ELOOP: present, as the tool counts it
    ('/f/x', [], True),                                  # ENOTDIR: the same
    ('/f\0', [], False),
]


@pytest.mark.parametrize('path, links, present', ROOT_PRESENCE)
def test_presence_in_a_root(tmp_path, monkeypatch, path, links, present):
    root = image_root(tmp_path, links)
    confined(monkeypatch, root)
    assert mark.exists(path, root) == present


def test_a_procfs_link_in_a_root_is_never_followed(tmp_path, monkeypatch):
    """The kernel leads through a procfs link to what it names, in or out of the root: the module
    counts the location present (its stat cannot be told) and reads nothing behind it."""
    root = image_root(tmp_path, [('a/proc', '/none', 0), ('a/f', '/f', 0)])
    monkeypatch.setattr(mark, 'is_procfs', lambda fd: True)
    assert mark.exists('/a/proc', root)
    assert mark.look('/a/f', 4096, 1024, root)['state'] == mark.LINK_REFUSED
    assert mark.exists('/f', root)


def test_a_folder_moved_out_of_the_root_is_not_climbed_out_of(tmp_path, monkeypatch):
    """Moved out of the root between two steps of the walk, a folder's '..' is outside it: the
    walk stops there instead of following it to the decoy."""
    root = image_root(tmp_path)
    real_open = os.open

    def open_then_move(path, flags, mode=0o777, dir_fd=None):
        fd = real_open(path, flags, mode, dir_fd=dir_fd)
        if path == 'b':
            os.rename(str(tmp_path / 'root' / 'a' / 'b'), str(tmp_path / 'out' / 'b'))
        return fd
    monkeypatch.setattr(mark.os, 'open', open_then_move)
    assert mark.look('/a/b/../../f', 4096, 1024, root) == {'state': mark.LEFT_ROOT}


def agent_in_root(tmp_path, details, tool=True):
    """An image root holding the agent, its settings naming its folder by a path that climbs past
    the root, and, unless not TOOL, a stand-in for the tool at /usr/sbin/Quillfen reached through
    root's absolute link; returns the root and the system details file inside it."""
    root = tmp_path / 'root'
    (root / 'etc' / 'vorn_agent').mkdir(parents=True)
    (root / 'opt' / 'agent' / 'conf').mkdir(parents=True)
    (root / 'etc' / 'vorn_agent' / 'vornagentsettings.json').write_text(
        json.dumps({'DIRECTORY_PATH': '/../../opt/agent'}))
    (root / 'opt' / 'agent' / 'conf' / 'SystemDetails.json').write_bytes(details)
    if tool:
        (root / 'usr' / 'sbin').mkdir(parents=True)
        (root / 'usr' / 'lib').mkdir()
        (root / 'usr' / 'lib' / 'Quillfen').write_text(u'#!/bin/sh\ntouch /ran\n')
        (root / 'usr' / 'lib' / 'Quillfen').chmod(0o755)
        (root / 'usr' / 'sbin' / 'Quillfen').symlink_to('/usr/lib/Quillfen')
    # The same agent on the host, outside the root, holding the decoy, where a look that took the
    # paths from the host's / would find it.
    (tmp_path / 'opt' / 'agent' / 'conf').mkdir(parents=True)
    (tmp_path / 'opt' / 'agent' / 'conf' / 'SystemDetails.json').write_bytes(DECOY)
    return str(root), root / 'opt' / 'agent' / 'conf' / 'SystemDetails.json'


# The module in a root: check mode with and without diff, a run, the file already marked; the tool
# runs (in a run alone) chrooted into the very folder the module opened, and the module's looks
# and result come from the root, never from the decoy beside it.
@pytest.mark.parametrize('check_mode, diff, details, changed', [
    (True, True, ORIGINAL, True), (True, False, ORIGINAL, True), (True, True, MARKED, False),
    (False, True, ORIGINAL, True), (False, False, MARKED, False)])
def test_a_root_is_marked_from_inside(tmp_path, monkeypatch, check_mode, diff, details, changed):
    root, file = agent_in_root(tmp_path, details)
    ran = []

    def chrooted_tool(module, args, **kwargs):
        here = os.stat('.')
        ran.append((args, (here.st_dev, here.st_ino)))
        file.write_bytes(MARKED)
        return 0, SUCCESS + '\n', ''
    monkeypatch.setattr(basic.AnsibleModule, 'run_command', chrooted_tool)
    confined(monkeypatch, mark.Root(root))
    result, did_fail = run_module(monkeypatch, {'root': root, 'command': 'set'}, check_mode, diff)
    assert (result['changed'], did_fail, result['root']) == (changed, False, root)
    assert root in result['msg'] and ('prediction' in result['msg']) == check_mode
    assert result['settings'][0] == {'path': '/etc/vorn_agent/vornagentsettings.json', 'state': mark.READ,
                                     'details': '/../../opt/agent/conf/SystemDetails.json'}
    assert [entry['before']['sha256'] for entry in result['details']] == [hashlib.sha256(details).hexdigest()]
    assert 'decoy' not in json.dumps(result)
    assert ('diff' in result and result['diff'] != []) == (changed and diff)
    if changed and diff:
        assert [(d['before'], d['after']) for d in result['diff']] == [
            ('"IsImagedComputer": "false"\n', '"IsImagedComputer": "true"\n')]
    if check_mode:
        assert ran == [] and file.read_bytes() == details
    else:
        inside = os.stat(root)
        assert [(args[1:], here) for args, here in ran] == [
            (['.', '/usr/sbin/Quillfen', 'set'], (inside.st_dev, inside.st_ino))]
        assert os.path.basename(ran[0][0][0]) == 'chroot'


@pytest.mark.parametrize('check_mode', [True, False])
def test_a_root_without_the_tool_fails_saying_so(tmp_path, monkeypatch, check_mode):
    root, file = agent_in_root(tmp_path, ORIGINAL, tool=False)
    (tmp_path / 'usr' / 'sbin').mkdir(parents=True)     # the host's tool does not count
    (tmp_path / 'usr' / 'sbin' / 'Quillfen').write_text(u'#!/bin/sh\n')
    (tmp_path / 'usr' / 'sbin' / 'Quillfen').chmod(0o755)
    result, did_fail = run_module(monkeypatch, {'root': root, 'binary': str(tmp_path / 'usr' / 'sbin' / 'Quillfen')},
                                  check_mode)
    assert did_fail and 'not installed in the image root %s' % root in result['msg']
    assert file.read_bytes() == ORIGINAL


def test_a_missing_root_fails_saying_so(tmp_path, monkeypatch):
    result, did_fail = run_module(monkeypatch, {'root': str(tmp_path / 'absent')})
    assert did_fail and 'image root %s cannot be opened' % (tmp_path / 'absent') in result['msg']
