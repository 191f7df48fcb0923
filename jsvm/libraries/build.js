// Builds the script libraries of the flow templates: each package bundled
// into one standalone file (esbuild, an immediately invoked function that
// defines one global), then transpiled to ECMAScript 5 (Babel), the language
// of the script engine, and NOTICES.txt, the names, versions and licences of
// every package the bundles hold. Run with `npm ci && npm run build` in this
// folder; the outputs go to ../third_party/packages (or the folder given as
// the argument), where they are committed.
'use strict';
const fs = require('fs');
const path = require('path');
const esbuild = require('esbuild');
const babel = require('@babel/core');

const outDir = path.resolve(process.argv[2] || path.join(__dirname, '..', 'third_party', 'packages'));

// Load order, output file, package, global.
const libraries = [
  ['buffer.js', 'buffer', 'Buffer'],
  ['lodash.js', 'lodash', 'lodash'],
  ['crypto-js.js', 'crypto-js', 'cryptoJs'],
  ['moment.js', 'moment', 'moment'],
  ['xml-js.js', 'xml-js', 'xmlJs'],
  ['formulajs.js', '@formulajs/formulajs', 'formulajsformulajs'],
  ['iconv-lite.js', 'iconv-lite', 'iconvLite'],
];

// Node's modules that some packages reach for optionally (streams, the
// system's crypto); the engine has none, and the packages go on without
// them. string_decoder, which iconv-lite needs, is bundled from its package.
const nodeOnly = ['stream', 'crypto', 'fs', 'path', 'util'];

// Returns the package folders (relative, "node_modules/<name>" or nested)
// whose files went into the bundle.
async function build([file, pkg, global]) {
  const bundled = await esbuild.build({
    stdin: { contents: `module.exports = require(${JSON.stringify(pkg)});`, resolveDir: __dirname },
    // The bundle's path comments are relative to this folder wherever it is.
    absWorkingDir: __dirname,
    bundle: true,
    write: false,
    metafile: true,
    format: 'iife',
    globalName: global,
    platform: 'browser',
    target: 'es2015',
    external: nodeOnly,
    legalComments: 'inline',
    logLevel: 'warning',
  });
  const es5 = babel.transformSync(bundled.outputFiles[0].text, {
    babelrc: false,
    configFile: false,
    sourceType: 'script',
    compact: false,
    comments: true,
    presets: [['@babel/preset-env', { targets: { ie: '11' }, modules: false, useBuiltIns: false, loose: true }]],
  });
  fs.writeFileSync(path.join(outDir, file), es5.code + '\n');
  console.log(`${file}: ${pkg} as ${global}, ${es5.code.length} bytes`);
  const folders = new Set();
  for (const input of Object.keys(bundled.metafile.inputs)) {
    const m = input.match(/^(.*node_modules\/(?:@[^/]+\/)?[^/]+)\//);
    if (m) folders.add(m[1]);
  }
  return folders;
}

// One entry per bundled package: what the licence asks to go with every copy.
function notice(folder, files) {
  const meta = JSON.parse(fs.readFileSync(path.join(__dirname, folder, 'package.json'), 'utf8'));
  const texts = fs
    .readdirSync(path.join(__dirname, folder))
    .filter((f) => /^(licen[cs]e|copying|notice)/i.test(f))
    .sort();
  if (texts.length === 0) throw new Error(`${folder} ships no licence file`);
  // "license" is a text or, in older packages, {type}; "licenses" a list of those.
  const kinds = [].concat(meta.license || meta.licenses || []).map((l) => (typeof l === 'string' ? l : l.type));
  const licence = kinds.filter(Boolean).join(' OR ') || 'see below';
  const head = `${meta.name} ${meta.version} (${licence}), in ${files.join(', ')}`;
  const body = texts.map((f) => fs.readFileSync(path.join(__dirname, folder, f), 'utf8').replace(/\r\n/g, '\n').trimEnd());
  return `${'='.repeat(72)}\n${head}\n${'='.repeat(72)}\n\n${body.join('\n\n')}\n`;
}

(async () => {
  fs.mkdirSync(outDir, { recursive: true });
  const users = new Map(); // package folder -> the output files holding it
  for (const lib of libraries) {
    for (const folder of await build(lib)) {
      if (!users.has(folder)) users.set(folder, []);
      users.get(folder).push(lib[0]);
    }
  }
  const folders = [...users.keys()].sort();
  const intro =
    'The script libraries in this folder are built by jsvm/libraries/build.js\n' +
    'from the packages below (versions as in jsvm/libraries/package-lock.json).\n' +
    'Each entry gives a package, its licence, the files that hold it and the\n' +
    'licence text it ships.\n\n';
  fs.writeFileSync(path.join(outDir, 'NOTICES.txt'), intro + folders.map((f) => notice(f, users.get(f))).join('\n'));
  console.log(`NOTICES.txt: ${folders.length} packages`);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
