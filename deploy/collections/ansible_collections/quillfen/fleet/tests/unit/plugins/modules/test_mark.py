# Unit tests of the mark module: its looks at files of every kind, what it reads from a settings
# file, its prediction and comparison, and whole runs against a stand-in for the tool.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

import ast
import hashlib
import json
import os
import signal
import stat

import pytest

from ansible.module_utils import basic
from ansible.module_utils.common.text.converters import to_bytes
from ansible_collections.quillfen.fleet.plugins.modules import mark

ORIGINAL = b'{\n  "HostName": "build-17",\n  "IsImagedComputer": "false"\n}\n'
MARKED = b'{\n"HostName": "build-17",\n"IsImagedComputer": "true"\n}'


def make(tmp_path, kind):
    """Puts a file of KIND at tmp_path/f and returns its path."""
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
    elif kind == 'link':
        (tmp_path / 'target').write_bytes(ORIGINAL)
        path.symlink_to('target')
    elif kind == 'zero':
        path.symlink_to('/dev/zero')
    elif kind == 'dangling':
        path.symlink_to('nowhere')
    return str(path)


# kind, follow, the state expected, whether the bytes are kept (keep limit 1 KiB)
LOOKS = [
    ('regular', False, mark.READ, True),
    ('large', False, mark.READ, False),           # hashed, but past the keep limit
    ('sparse', False, mark.TOO_LARGE, False),     # a TiB never read
    ('fifo', False, mark.NOT_REGULAR, False),     # no writer: a blocking open would hang
    ('fifo', True, mark.NOT_REGULAR, False),
    ('directory', False, mark.NOT_REGULAR, False),
    ('link', False, mark.LINK, False),
    ('link', True, mark.READ, True),
    ('zero', True, mark.NOT_REGULAR, False),      # followed to a device, which is never read
    ('zero', False, mark.LINK, False),
    ('dangling', True, mark.MISSING, False),
    ('none', False, mark.MISSING, False),
]


@pytest.mark.parametrize('kind, follow, state, kept', LOOKS)
def test_look(tmp_path, kind, follow, state, kept):
    path = make(tmp_path, kind)
    # A look that blocks (a FIFO opened without O_NONBLOCK) fails here instead of hanging.
    signal.signal(signal.SIGALRM, lambda signum, frame: pytest.fail('the look blocked'))
    signal.alarm(10)
    try:
        found = mark.look(path, follow, 4096, 1024)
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


def test_look_opens_once_without_blocking_or_a_terminal(tmp_path, monkeypatch):
    """The flags of the one open, and nothing but fstat and reads on its descriptor."""
    path = make(tmp_path, 'regular')
    opened = []
    real_open = os.open
    monkeypatch.setattr(mark.os, 'open', lambda p, flags: opened.append(flags) or real_open(p, flags))
    monkeypatch.setattr(mark.os, 'stat', None)
    mark.look(path, False, 4096, 0)
    mark.look(path, True, 4096, 0)
    wanted = os.O_NONBLOCK | os.O_NOCTTY
    assert [flags & (wanted | os.O_NOFOLLOW | os.O_ACCMODE) for flags in opened] == [
        os.O_RDONLY | wanted | os.O_NOFOLLOW, os.O_RDONLY | wanted]


# a settings file's bytes, the system details file they name
NAMED = [
    (b'{"DIRECTORY_PATH": "/opt/vorn_agent"}', '/opt/vorn_agent/conf/SystemDetails.json'),
    (b'{"DIRECTORY_PATH": "/opt/a/"}', '/opt/a//conf/SystemDetails.json'),   # joined as written
    (b'{"DIRECTORY_PATH": null}', '/conf/SystemDetails.json'),
    (b'{"AGENT_VERSION": "7"}', '/conf/SystemDetails.json'),
    (b'{"DIRECTORY_PATH": 7}', None),
    (b'["DIRECTORY_PATH"]', None),
    (b'{"DIRECTORY_PATH": "/opt/a"', None),
    (b'{"DIRECTORY_PATH": "/opt/\xff"}', None),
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
    ('set', read(b'{"IsImagedComputer": "true", "HostName": "x"}'), False),   # not in layout
    ('set', read(b'{"IsImagedComputer": false}'), False),            # the tool would refuse it
    ('set', read(b'not json'), False),
    ('set', {'state': mark.LINK}, True),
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
    ({'state': mark.LINK}, {'state': mark.LINK}, True, True),        # cannot tell
    ({'state': mark.LINK}, {'state': mark.LINK}, False, False),      # the tool wrote nothing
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


@pytest.mark.parametrize('first_details, changed', [(ORIGINAL, True), (MARKED, False)])
def test_check_mode_predicts_from_the_settings_file_in_use(tmp_path, monkeypatch, first_details, changed):
    """The tool is not run, and the prediction comes from the folder the first settings file
    names, not the second's, which here holds the opposite."""
    a = agent(tmp_path, 'a', first_details)
    b = agent(tmp_path, 'b', MARKED if first_details == ORIGINAL else ORIGINAL)
    locations = []
    for name, folder in (('first.json', a), ('second.json', b)):
        (tmp_path / name).write_text(json.dumps({'DIRECTORY_PATH': folder}))
        locations.append(str(tmp_path / name))
    ran = tmp_path / 'ran'
    args = {'command': 'set', 'binary': stand_in(tmp_path, 'touch %s\n' % ran), 'settings_locations': locations}
    result, did_fail = run_module(monkeypatch, args, check_mode=True, diff=True)
    assert not ran.exists()
    assert (result['changed'], did_fail) == (changed, False)
    assert 'prediction' in result['msg']
    if changed:
        assert result['diff'] == [{'before_header': a + '/conf/SystemDetails.json',
                                   'after_header': a + '/conf/SystemDetails.json',
                                   'before': '"IsImagedComputer": "false"\n',
                                   'after': '"IsImagedComputer": "true"\n'}]


def test_a_missing_tool_fails_with_its_path(tmp_path, monkeypatch):
    result, did_fail = run_module(monkeypatch, {'binary': str(tmp_path / 'absent')})
    assert did_fail and str(tmp_path / 'absent') in result['msg']


def test_the_module_is_python_3_6():
    """The hosts run it with their own Python, 3.6 on RHEL 8: its grammar must be 3.6's."""
    source = open(mark.__file__).read()
    ast.parse(source, feature_version=(3, 6))
