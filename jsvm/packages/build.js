// Builds the script libraries of the flow templates: each package bundled
// into one standalone file (esbuild, an immediately invoked function that
// defines one global), then transpiled to ECMAScript 5 (Babel), the language
// of the script engine. Run with `npm ci && npm run build` in this folder;
// the outputs are committed beside this script.
'use strict';
const fs = require('fs');
const path = require('path');
const esbuild = require('esbuild');
const babel = require('@babel/core');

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

async function build([file, pkg, global]) {
  const bundled = await esbuild.build({
    stdin: { contents: `module.exports = require(${JSON.stringify(pkg)});`, resolveDir: __dirname },
    bundle: true,
    write: false,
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
  fs.writeFileSync(path.join(__dirname, file), es5.code + '\n');
  console.log(`${file}: ${pkg} as ${global}, ${es5.code.length} bytes`);
}

(async () => {
  for (const lib of libraries) await build(lib);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
