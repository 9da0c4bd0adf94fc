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
    or came or went. Which settings file the tool uses, which links it trusts and whether a file
    is valid are the tool's own decisions, so the module looks, before and after the run, at the
    system details file that each settings file at I(settings_locations) names (its
    C(DIRECTORY_PATH), C(/), C(conf/SystemDetails.json)).
  - Every look is one C(open) with C(O_RDONLY|O_NONBLOCK|O_NOCTTY) and C(fstat) on that
    descriptor; only regular files are read, and never past a bound. A FIFO, socket, device or
    directory is never read, so nothing on the host can make the module block or read without
    end. The system details file is opened with C(O_NOFOLLOW) as well, since whether a link there
    may be followed is the tool's decision; a settings file is opened through links, as root's
    link at C(/etc/vorn_agent) is usual.
  - Where the system details file is a link, or larger than I(details_read_limit), the module
    cannot tell whether its bytes changed and reports changed after every successful run.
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
      - A system details file is read only to hash it (and, for diff and check mode, to show its
        C(IsImagedComputer) member when it is at most 16 MiB), and never past this many bytes.
    type: int
    default: 268435456
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
attributes:
  check_mode:
    support: full
    details:
      - Quillfen has no dry run, so in check mode the tool is not run. The module predicts from
        the system details file as it is, named by the first settings file that exists (the one
        the tool would use), whether the mark would change. It is a prediction, not a run.
      - Predicted changed when the file is a JSON object of text members whose
        C(IsImagedComputer) is not the value the command writes, or when it is a link (as a run
        would report). A file already holding the value but not yet in the tool's layout, which a
        run would rewrite, is predicted unchanged. A file the tool would refuse, or no file at
        all, is predicted unchanged and never fails the task; the result's I(msg) says why.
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
        - C(read), C(missing), C(not a regular file), C(too large), C(a link, not followed)
          or the error of the open.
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
msg:
  description: What happened, in a line.
  returned: always
  type: str
  sample: "Quillfen set: the mark changed"
'''

import datetime
import errno
import hashlib
import json
import os
import stat

from ansible.module_utils.basic import AnsibleModule

SUCCESS_LINES = {'set': 'Machine Marked as Image', 'reset': 'Machine Marked as Not Image'}
MARK_VALUES = {'set': 'true', 'reset': 'false'}
MARK_MEMBER = 'IsImagedComputer'
DIRECTORY_MEMBER = 'DIRECTORY_PATH'
DETAILS_SUFFIX = '/conf/SystemDetails.json'
# The member's value is shown from files up to this size; larger ones are only hashed, so that
# parsing never costs the host more memory than a few times this.
PARSE_LIMIT = 16 * 1024 * 1024
CHUNK = 1024 * 1024

READ = 'read'
MISSING = 'missing'
NOT_REGULAR = 'not a regular file'
TOO_LARGE = 'too large'
LINK = 'a link, not followed'


def look(path, follow, limit, keep_limit):
    """One look at a file: one open that cannot block or take a terminal, fstat on that
    descriptor, and a read of a regular file alone, never past LIMIT bytes. Returns its state,
    and for a file read its size and SHA-256, and its bytes when they fit KEEP_LIMIT."""
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | getattr(os, 'O_CLOEXEC', 0)
    if not follow:
        flags |= os.O_NOFOLLOW
    try:
        fd = os.open(path, flags)
    except OSError as e:
        if e.errno == errno.ENOENT:
            return {'state': MISSING}
        if e.errno == errno.ELOOP and not follow:
            return {'state': LINK}
        return {'state': os.strerror(e.errno)}
    try:
        return read_descriptor(fd, limit, keep_limit)
    except OSError as e:
        return {'state': os.strerror(e.errno)}
    finally:
        os.close(fd)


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


def parse_object(data):
    """The JSON object in DATA, or None where it is not one."""
    try:
        document = json.loads(data.decode('utf-8'))
    except ValueError:
        return None
    return document if isinstance(document, dict) else None


def details_named(data):
    """The system details file a settings file's bytes name, as the tool builds its path
    (the directory as written, a missing or null one as empty), or None where they name none."""
    document = parse_object(data)
    if document is None:
        return None
    directory = document.get(DIRECTORY_MEMBER)
    if directory is None:
        directory = ''
    if not isinstance(directory, str):
        return None
    return directory + DETAILS_SUFFIX


def settings_in_use(looks):
    """The look at the settings file the tool uses: the first that exists, where a name that
    cannot be looked at for another reason than its absence exists, as the tool counts it."""
    for found in looks:
        if found['state'] != MISSING:
            return found
    return None


def mark_of(found):
    """The IsImagedComputer member as the diff shows it, from a look at a system details file."""
    if found['state'] != READ:
        return '(%s)' % found['state']
    if 'data' not in found:
        return '(%d bytes, not parsed)' % found['size']
    document = parse_object(found['data'])
    if document is None:
        return '(not a JSON object)'
    if MARK_MEMBER not in document:
        return '(no %s member)' % MARK_MEMBER
    return '"%s": %s' % (MARK_MEMBER, json.dumps(document[MARK_MEMBER], ensure_ascii=False))


def predict(command, found):
    """Whether a run of COMMAND would change the file looked at, and why: a prediction from the
    file as it is, not a second implementation of the tool."""
    want = MARK_VALUES[command]
    if found is None:
        return False, 'no system details file is named: a run would fail'
    if found['state'] == LINK:
        return True, 'the file is a link, so a run would report changed'
    if found['state'] != READ:
        return False, 'the file is %s: a run would fail' % found['state']
    if 'data' not in found:
        return True, 'the file is too large to read its mark, so a run would report changed'
    document = parse_object(found['data'])
    if document is None or any(not (value is None or isinstance(value, str))
                               for value in document.values()):
        return False, 'the tool would refuse the file: a run would fail'
    if document.get(MARK_MEMBER) == want:
        return False, 'the file already holds %s' % want
    return True, 'the mark would change to %s' % want


def file_changed(before, after, succeeded):
    """Changed when the bytes differ or the file came or went. Where they cannot be compared (a
    link, a file too large to hash), a run that succeeded may have written them, so changed."""
    if (before['state'], before.get('sha256')) != (after['state'], after.get('sha256')):
        return True
    return succeeded and after['state'] in (LINK, TOO_LARGE)


def public(found):
    """A look as the result shows it: without the bytes."""
    return dict((key, value) for key, value in found.items() if key != 'data')


def diff_of(path, before_found, after_mark):
    return {'before_header': path, 'after_header': path,
            'before': mark_of(before_found) + '\n', 'after': after_mark + '\n'}


def look_at_settings(module):
    """Looks at every settings location; returns the looks and the system details files they
    name, each once, in order."""
    looks = []
    named = []
    for path in module.params['settings_locations']:
        found = look(path, True, module.params['settings_read_limit'],
                     module.params['settings_read_limit'])
        shown = {'path': path, 'state': found['state']}
        if found['state'] == READ:
            details = details_named(found['data'])
            if details is not None:
                shown['details'] = details
                if details not in named:
                    named.append(details)
        looks.append(shown)
    return looks, named


def look_at_details(module, paths):
    keep = PARSE_LIMIT if (module.check_mode or module._diff) else 0
    return dict((path, look(path, False, module.params['details_read_limit'], keep))
                for path in paths)


def run_tool(module):
    """Runs the tool; returns its lines and how long it ran."""
    binary = module.params['binary']
    start = datetime.datetime.now()
    rc, out, err = module.run_command([binary, module.params['command']])
    delta = datetime.datetime.now() - start
    return rc, out, err, str(delta)


def check_binary(module):
    binary = module.params['binary']
    if not (os.path.isfile(binary) and os.access(binary, os.X_OK)):
        module.fail_json(msg='Quillfen is not installed at %s (set the binary option)' % binary,
                         command=module.params['command'], stdout='', stdout_lines=[], delta='',
                         settings=[], details=[])


def predict_result(module, looks, before):
    command = module.params['command']
    in_use = settings_in_use(looks)
    details = in_use.get('details') if in_use else None
    found = before.get(details) if details else None
    changed, why = predict(command, found)
    result = {'changed': changed, 'msg': 'check mode, a prediction from the file as it is: %s' % why}
    if changed and module._diff:
        result['diff'] = [diff_of(details, found, '"%s": "%s"' % (MARK_MEMBER, MARK_VALUES[command]))]
    return result


def run_result(module, before, after, out):
    command = module.params['command']
    succeeded = SUCCESS_LINES[command] in out.splitlines()
    changed_paths = [path for path in before if file_changed(before[path], after[path], succeeded)]
    result = {'changed': bool(changed_paths)}
    if module._diff:
        result['diff'] = [diff_of(path, before[path], mark_of(after[path])) for path in changed_paths]
    if not succeeded:
        lines = ' / '.join(out.splitlines()) or 'nothing'
        result['failed'] = True
        result['msg'] = 'Quillfen %s printed no success line; it printed: %s' % (command, lines)
    else:
        result['msg'] = 'Quillfen %s: %s' % (
            command, 'the mark changed' if changed_paths else 'the file was already so')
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
        ),
        supports_check_mode=True,
    )
    check_binary(module)
    looks, named = look_at_settings(module)
    before = look_at_details(module, named)
    result = {'command': module.params['command'], 'stdout': '', 'stdout_lines': [], 'delta': '',
              'settings': looks}
    if module.check_mode:
        result.update(predict_result(module, looks, before))
        result['details'] = [{'path': path, 'before': public(before[path]),
                              'after': public(before[path]), 'changed': False} for path in named]
        module.exit_json(**result)
    rc, out, err, delta = run_tool(module)
    after = look_at_details(module, named)
    outcome, changed_paths = run_result(module, before, after, out)
    result.update(outcome)
    result.update(stdout=out, stdout_lines=out.splitlines(), delta=delta, rc=rc)
    if err:
        result['stderr'] = err
    result['details'] = [{'path': path, 'before': public(before[path]), 'after': public(after[path]),
                          'changed': path in changed_paths} for path in named]
    if result.get('failed'):
        module.fail_json(**result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
