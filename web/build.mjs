// Builds the web front's production files into <out>/static (the folder the service embeds):
//   node web/build.mjs <out>
// app.js is the bundle of src/main.js with the QR code library (minified, one file), app.css
// the minified style sheet; the files of public/ are copied as they are. The output depends only
// on the sources and the pinned packages, so equal inputs give equal bytes.
import {build} from 'esbuild';
import {copyFileSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import {dirname, join} from 'node:path';
import {fileURLToPath} from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2];
if (!out) {
  console.error('usage: node web/build.mjs <out>');
  process.exit(1);
}
const dir = join(out, 'static');
rmSync(dir, {recursive: true, force: true});
mkdirSync(dir, {recursive: true});

const common = {bundle: true, minify: true, legalComments: 'none', logLevel: 'warning', charset: 'utf8'};
await build({...common, entryPoints: [join(here, 'src/main.js')], outfile: join(dir, 'app.js'),
             format: 'esm', target: ['es2020']});
await build({...common, entryPoints: [join(here, 'src/style.css')], outfile: join(dir, 'app.css'),
             target: ['chrome90', 'firefox90', 'safari14']});
for (const f of readdirSync(join(here, 'public'))) copyFileSync(join(here, 'public', f), join(dir, f));

// The licence of the bundled QR code library travels with the bundle.
const qrPkg = join(here, '..', 'node_modules', 'qrcode-generator');
const head = readFileSync(join(qrPkg, 'dist', 'qrcode.mjs'), 'utf8').split('\n').slice(0, 16).join('\n');
const version = JSON.parse(readFileSync(join(qrPkg, 'package.json'), 'utf8')).version;
writeFileSync(join(dir, 'licenses.txt'),
              `app.js bundles qrcode-generator ${version} (MIT licence):\n\n${head}\n`);
