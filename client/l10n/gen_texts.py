#!/usr/bin/env python3
"""Builds the text accessor, the catalogue tables and the QML singleton from
data/keys.txt and one data/<locale>.txt per language.

A catalogue file holds one entry a line: the key, a tab, the text. In the text
\\n is a line break, \\t a tab and \\\\ a backslash; {name} stands for the
argument of that name. Lines that start with # are comments.

Any missing or extra key, a template whose placeholders differ from its key's
arguments, a plain text with braces or a text that is not NFC stops the build.
"""
import argparse
import re
import sys
import unicodedata

KINDS = {'int': 'qint64', 'text': 'const QString&', 'any': 'const QVariant&'}
# Keys that cannot be C++ or moc identifiers get a trailing underscore in C++
# and in QML; the catalogues keep the key itself.
CXX_RESERVED = {'auto', 'delete', 'register'}
# Names the Texts singleton uses itself; a key may not take them.
QML_TAKEN = {'revision', 'locale', 'format', 'lookup', 'setLanguage', 'text', 'textsChanged',
             'objectName', 'objectNameChanged', 'destroyed', 'parent', 'children'}
MARK = 0x1A  # stands for a placeholder inside a stored template, followed by its index digit

PLACEHOLDER = re.compile(r'\{([A-Za-z][A-Za-z0-9]*)\}')


class DataError(Exception):
    pass


def unescape(s, where):
    out = []
    i = 0
    while i < len(s):
        c = s[i]
        if c == '\\':
            if i + 1 >= len(s):
                raise DataError(f'{where}: lone backslash at the end')
            n = s[i + 1]
            if n == 'n':
                out.append('\n')
            elif n == 't':
                out.append('\t')
            elif n == '\\':
                out.append('\\')
            else:
                raise DataError(f'{where}: unknown escape \\{n}')
            i += 2
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def read_lines(path):
    with open(path, encoding='utf-8') as f:
        for no, raw in enumerate(f, 1):
            line = raw.rstrip('\n')
            if line.endswith('\r'):
                raise DataError(f'{path}:{no}: carriage return')
            if not line.strip() or line.startswith('#'):
                continue
            yield no, line


def read_keys(path):
    keys = []
    seen = set()
    for no, line in read_lines(path):
        parts = line.split()
        key = parts[0]
        if not re.fullmatch(r'[A-Za-z][A-Za-z0-9_]*', key):
            raise DataError(f'{path}:{no}: bad key {key!r}')
        if key in seen:
            raise DataError(f'{path}:{no}: key {key} twice')
        if key in QML_TAKEN:
            raise DataError(f'{path}:{no}: key {key} is a name of the Texts singleton')
        if keys and keys[-1][0] >= key:
            raise DataError(f'{path}:{no}: {key} is out of code-point order')
        args = []
        for a in parts[1:]:
            m = re.fullmatch(r'([a-z][A-Za-z0-9]*):(int|text|any)(?:=([A-Za-z0-9]+))?', a)
            if not m:
                raise DataError(f'{path}:{no}: bad argument {a!r}')
            if m.group(1) in [x for x, _, _ in args]:
                raise DataError(f'{path}:{no}: argument {m.group(1)} twice')
            if m.group(3) is not None and m.group(2) == 'int' and not m.group(3).isdigit():
                raise DataError(f'{path}:{no}: fixed value of {m.group(1)} is no integer')
            args.append((m.group(1), m.group(2), m.group(3)))
        seen.add(key)
        keys.append((key, args))
    return keys


def read_catalogue(path, keys):
    texts = {}
    for no, line in read_lines(path):
        key, sep, text = line.partition('\t')
        where = f'{path}:{no}'
        if not sep:
            raise DataError(f'{where}: no tab between key and text')
        if key in texts:
            raise DataError(f'{where}: key {key} twice')
        texts[key] = (unescape(text, where), where)
    names = [k for k, _ in keys]
    missing = [k for k in names if k not in texts]
    extra = [k for k in texts if k not in set(names)]
    problems = []
    if missing:
        problems.append(f'{path}: missing keys: ' + ', '.join(missing))
    if extra:
        problems.append(f'{path}: keys not in the key list: ' + ', '.join(extra))
    encoded = []
    for key, args in keys:
        if key not in texts:
            continue
        text, where = texts[key]
        if not unicodedata.is_normalized('NFC', text):
            problems.append(f'{where}: {key} is not NFC')
        if any(ord(c) < 0x20 and c != '\n' for c in text):
            problems.append(f'{where}: {key} holds a control character')
        found = PLACEHOLDER.findall(text)
        want = [a for a, _, _ in args]
        if sorted(found) != sorted(want) or len(set(found)) != len(found):
            problems.append(f'{where}: {key} has placeholders {found}, its arguments are {want}')
            continue
        rest = PLACEHOLDER.sub('', text)
        if '{' in rest or '}' in rest:
            problems.append(f'{where}: {key} holds a stray brace')
            continue
        encoded.append(PLACEHOLDER.sub(lambda m: chr(MARK) + str(want.index(m.group(1))), text))
    if problems:
        raise DataError('\n'.join(problems))
    return encoded


def c_string(s):
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == '\\':
            out.append('\\\\')
        elif ch == '\n':
            out.append('\\n')
        elif ch == '?':
            out.append('\\?')  # no trigraphs
        elif o == MARK:
            out.append('\\032')
        else:
            out.append(ch)
    out.append('"')
    return ''.join(out)


def cxx_name(key):
    return key + '_' if key in CXX_RESERVED else key


def write(path, text):
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)


HEADER = '// Generated by client/l10n/gen_texts.py from client/l10n/data; do not edit.\n'


def gen_data(keys, catalogues):
    lines = [HEADER, '#include "client/l10n/catalogue_data.hpp"', '',
             'namespace talvane::l10n::data {', '', 'namespace {', '']
    for locale, texts in catalogues:
        lines.append(f'constexpr const char* kTexts_{locale}[kKeyCount] = {{')
        lines += [f'    {c_string(t)},' for t in texts]
        lines += ['};', '']
    lines += ['}  // namespace', '',
              'const std::array<KeyInfo, kKeyCount> kKeys = {{']
    lines += [f'    {{{c_string(k)}, {len(a)}, {c_string(",".join(n for n, _, _ in a))}}},' for k, a in keys]
    lines += ['}};', '', 'const std::array<CatalogueTable, kCatalogueCount> kCatalogues = {{']
    lines += [f'    {{{c_string(loc)}, kTexts_{loc}}},' for loc, _ in catalogues]
    lines += ['}};', '', '}  // namespace talvane::l10n::data', '']
    return '\n'.join(lines)


def gen_data_header(keys, catalogues):
    locs = [loc for loc, _ in catalogues]
    return HEADER + f'''#pragma once

#include <array>
#include <cstddef>

namespace talvane::l10n::data {{

inline constexpr std::size_t kKeyCount = {len(keys)};
inline constexpr std::size_t kCatalogueCount = {len(catalogues)};
// Marks a placeholder in a stored template; the next byte is the argument's
// index as an ASCII digit.
inline constexpr char kPlaceholderMark = '\\x{MARK:02x}';

struct KeyInfo {{
  const char* key;
  int arity;
  const char* params;  // the argument names in order, comma separated
}};

struct CatalogueTable {{
  const char* localeName;
  const char* const* texts;  // kKeyCount entries, in key order
}};

// Every key in code-point order, with its number of arguments.
extern const std::array<KeyInfo, kKeyCount> kKeys;
// The catalogues in registry order: {", ".join(locs)}.
extern const std::array<CatalogueTable, kCatalogueCount> kCatalogues;

}}  // namespace talvane::l10n::data
'''


def gen_accessor_header(keys):
    out = [HEADER, '#pragma once', '', '#include <QString>', '#include <QVariant>', '',
           '#include <memory>', '', '#include "client/l10n/locale.hpp"', '',
           'namespace talvane::l10n {', '',
           '// The one way to a user-visible text: a member per message key. It holds no',
           '// state; every call answers in the language current at that moment.',
           'class AppLocalizations {',
           ' public:']
    for i, (k, args) in enumerate(keys):
        if args:
            params = ', '.join(f'{KINDS[t]} {n}' for n, t, v in args if v is None)
            out.append(f'  QString {cxx_name(k)}({params}) const;')
        else:
            out.append(f'  QString {cxx_name(k)}() const;')
    out += ['',
            '  // Makes the catalogue of a locale current; the new accessor.',
            '  static std::shared_ptr<const AppLocalizations> load(const Locale& locale);',
            '  // The accessor made by the latest completed load; fails before the first.',
            '  static std::shared_ptr<const AppLocalizations> current();',
            '};', '',
            '// Bound to AppLocalizations::current() at the first read, never rebound.',
            'const AppLocalizations& appLocalizations();',
            'const AppLocalizations& currentAppLocalizations();', '',
            '}  // namespace talvane::l10n', '']
    return '\n'.join(out)


def arg_text(name, kind, fixed):
    if fixed is not None:
        return f'QStringLiteral("{fixed}")'
    if kind == 'int':
        return f'QString::number({name})'
    if kind == 'any':
        return f'detail::ArgumentText({name})'
    return name


def gen_accessor_source(keys):
    out = [HEADER, '#include "client/l10n/app_localizations.hpp"', '',
           '#include "client/l10n/lookup.hpp"', '',
           'namespace talvane::l10n {', '']
    for i, (k, args) in enumerate(keys):
        if args:
            params = ', '.join(f'{KINDS[t]} {n}' for n, t, v in args if v is None)
            texts = ', '.join(arg_text(n, t, v) for n, t, v in args)
            out.append(f'QString AppLocalizations::{cxx_name(k)}({params}) const {{')
            out.append(f'  return detail::Message({i}, {{{texts}}});')
        else:
            out.append(f'QString AppLocalizations::{cxx_name(k)}() const {{')
            out.append(f'  return detail::Message({i}, {{}});')
        out.append('}')
    out += ['', '}  // namespace talvane::l10n', '']
    return '\n'.join(out)


def gen_qml_header(keys):
    out = [HEADER, '#pragma once', '', '#include <QObject>', '#include <QString>',
           '#include <QVariantList>', '#include <QtQml/qqmlregistration.h>', '',
           'namespace talvane::l10n {', '',
           '// The base of the QML singleton Texts: one property per plain key, all',
           '// notified together when the language changes. Texts.qml adds a function per',
           '// parameterised key.',
           'class TextsBase : public QObject {',
           '  Q_OBJECT',
           '  QML_ELEMENT',
           '  Q_PROPERTY(int revision READ revision NOTIFY textsChanged)',
           '  Q_PROPERTY(QString locale READ locale NOTIFY textsChanged)']
    plain = [(i, k) for i, (k, a) in enumerate(keys) if not a]
    for i, k in plain:
        out.append(f'  Q_PROPERTY(QString {cxx_name(k)} READ p{i} NOTIFY textsChanged)')
    out += [' public:',
            '  explicit TextsBase(QObject* parent = nullptr);',
            '  int revision() const { return revision_; }',
            '  QString locale() const;',
            '  // The text of a parameterised key; revision only ties the calling binding',
            '  // to textsChanged.',
            '  Q_INVOKABLE QString format(int revision, const QString& key, const QVariantList& args) const;',
            '  // A key computed at run time; a key no catalogue has comes back unchanged.',
            '  Q_INVOKABLE QString lookup(int revision, const QString& key) const;',
            '  // The language setting: a supported locale name, or empty for the system\'s.',
            '  Q_INVOKABLE void setLanguage(const QString& setting);',
            '',
            ' signals:',
            '  void textsChanged();',
            '',
            ' private:',
            '  QString plain(int index) const;']
    for i, k in plain:
        out.append(f'  QString p{i}() const {{ return plain({i}); }}')
    out += ['', '  int revision_ = 0;', '};', '', '}  // namespace talvane::l10n', '']
    return '\n'.join(out)


def gen_qml(keys):
    out = ['// Generated by client/l10n/gen_texts.py from client/l10n/data; do not edit.',
           'pragma Singleton', 'import QtQml', 'import Talvane.L10n', '',
           'TextsBase {']
    for k, args in keys:
        if not args:
            continue
        params = ', '.join(n for n, _, v in args if v is None)
        values = ', '.join(n if v is None else (v if t == 'int' else f'"{v}"') for n, t, v in args)
        out.append(f'    function {k}({params}) {{ return format(revision, "{k}", [{values}]) }}')
    out += ['    function text(key) { return lookup(revision, key) }', '}', '']
    return '\n'.join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--data', required=True)
    ap.add_argument('--out', required=True)
    ap.add_argument('--locales', required=True, help='registry order, comma separated')
    opts = ap.parse_args()
    try:
        keys = read_keys(f'{opts.data}/keys.txt')
        locales = opts.locales.split(',')
        if locales[0] != 'en':
            raise DataError('the English catalogue comes first')
        catalogues = [(loc, read_catalogue(f'{opts.data}/{loc}.txt', keys)) for loc in locales]
    except DataError as e:
        print(f'gen_texts: {e}', file=sys.stderr)
        return 1
    write(f'{opts.out}/catalogue_data.hpp', gen_data_header(keys, catalogues))
    write(f'{opts.out}/catalogue_data.cpp', gen_data(keys, catalogues))
    write(f'{opts.out}/app_localizations.hpp', gen_accessor_header(keys))
    write(f'{opts.out}/app_localizations.cpp', gen_accessor_source(keys))
    write(f'{opts.out}/texts_base.hpp', gen_qml_header(keys))
    write(f'{opts.out}/Texts.qml', gen_qml(keys))
    return 0


if __name__ == '__main__':
    sys.exit(main())
