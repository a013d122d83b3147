"""The text generator refuses data that would give a wrong accessor or
catalogue, and names the fault."""
import os
import subprocess
import sys
import tempfile
import unittest

GENERATOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'gen_texts.py')

KEYS = 'alpha\nbeta count:int\ngamma name:text other:text\n'
EN = 'alpha\tAlpha\nbeta\t{count} items\ngamma\t{name} and {other}\n'


def run(keys=KEYS, en=EN, xx=EN):
    with tempfile.TemporaryDirectory() as d:
        data, out = os.path.join(d, 'data'), os.path.join(d, 'out')
        os.mkdir(data)
        os.mkdir(out)
        for name, body in (('keys.txt', keys), ('en.txt', en), ('xx.txt', xx)):
            with open(os.path.join(data, name), 'w', encoding='utf-8') as f:
                f.write(body)
        p = subprocess.run([sys.executable, GENERATOR, '--data', data, '--out', out, '--locales', 'en,xx'],
                           capture_output=True, text=True)
        made = sorted(os.listdir(out))
    return p.returncode, p.stderr, made


class GeneratorTest(unittest.TestCase):
    def test_good_data_generates_every_output(self):
        code, err, made = run(xx='alpha\tAlfa\nbeta\t{count} Stück\ngamma\t{other} — {name}\n')
        self.assertEqual(code, 0, err)
        self.assertEqual(made, ['Texts.qml', 'app_localizations.cpp', 'app_localizations.hpp',
                                'catalogue_data.cpp', 'catalogue_data.hpp', 'texts_base.hpp'])

    def test_faults_stop_the_build(self):
        cases = [
            ('missing key', {'xx': 'alpha\tA\nbeta\t{count}\n'}, 'missing keys: gamma'),
            ('extra key', {'xx': EN + 'delta\tD\n'}, 'keys not in the key list: delta'),
            ('key twice', {'xx': EN + 'alpha\tA\n'}, 'key alpha twice'),
            ('template lacks an argument', {'xx': 'alpha\tA\nbeta\titems\ngamma\t{name} {other}\n'},
             'beta has placeholders []'),
            ('template with a wrong name', {'xx': 'alpha\tA\nbeta\t{n}\ngamma\t{name} {other}\n'},
             "beta has placeholders ['n']"),
            ('argument used twice', {'xx': 'alpha\tA\nbeta\t{count}{count}\ngamma\t{name}{other}\n'},
             'beta has placeholders'),
            ('one argument of two', {'xx': 'alpha\tA\nbeta\t{count}\ngamma\t{name}\n'},
             'gamma has placeholders'),
            ('plain text with a placeholder', {'xx': 'alpha\t{x}\nbeta\t{count}\ngamma\t{name}{other}\n'},
             'alpha has placeholders'),
            ('stray brace', {'xx': 'alpha\tA}\nbeta\t{count}\ngamma\t{name}{other}\n'},
             'alpha holds a stray brace'),
            ('decomposed text', {'xx': 'alpha\tCafe\u0301\nbeta\t{count}\ngamma\t{name}{other}\n'},
             'alpha is not NFC'),
            ('unknown escape', {'xx': 'alpha\ta\\q\nbeta\t{count}\ngamma\t{name}{other}\n'},
             'unknown escape'),
            ('no tab', {'xx': 'alpha A\nbeta\t{count}\ngamma\t{name}{other}\n'}, 'no tab'),
            ('keys out of order', {'keys': 'beta count:int\nalpha\ngamma name:text other:text\n'},
             'alpha is out of code-point order'),
            ('bad argument kind', {'keys': 'alpha\nbeta count:float\ngamma name:text other:text\n'},
             "bad argument 'count:float'"),
            ('key the singleton uses', {'keys': 'alpha\nbeta count:int\ngamma name:text other:text\nlocale\n'},
             'key locale is a name of the Texts singleton'),
            ('fault in the English catalogue', {'en': 'alpha\tAlpha\nbeta\t{count} items\n'},
             'en.txt: missing keys: gamma'),
        ]
        for what, data, message in cases:
            with self.subTest(what):
                code, err, made = run(**data)
                self.assertNotEqual(code, 0)
                self.assertIn(message, err)
                self.assertEqual(made, [])


if __name__ == '__main__':
    unittest.main()
