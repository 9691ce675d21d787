// Builds the console into a dist folder: node build.mjs [--outdir DIR] [--report]
// The terminal view (xterm.js) is a chunk of its own, loaded when the terminal opens.
import * as esbuild from 'esbuild';
import { mkdir, readdir, readFile, rm, stat, writeFile } from 'node:fs/promises';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));

export async function build(outdir = resolve(here, '..', 'dist')) {
  const assets = join(outdir, 'assets');
  // Only what this build owns is replaced: dist/log (the service's log archives) stays.
  await rm(assets, { recursive: true, force: true });
  await mkdir(assets, { recursive: true });
  // Hashed names: a device updated in place never serves an old script from a browser's cache.
  const common = {
    absWorkingDir: here,
    outdir: assets,
    bundle: true,
    minify: true,
    legalComments: 'none',
    logLevel: 'warning',
    entryNames: '[name]-[hash]',
    metafile: true,
  };
  const js = await esbuild.build({
    ...common,
    entryPoints: { app: 'src/main.js' },
    splitting: true,
    format: 'esm',
    target: ['chrome100', 'firefox100', 'safari15'],
    chunkNames: 'chunk-[hash]',
  });
  // Style sheets: the console's own, and xterm.js's (linked by the terminal view).
  const css = await esbuild.build({ ...common, entryPoints: { app: 'src/style.css', xterm: '@xterm/xterm/css/xterm.css' } });
  const named = (result, entry) => {
    const out = Object.entries(result.metafile.outputs).find(([, o]) => o.entryPoint && o.entryPoint.endsWith(entry));
    return `assets/${basename(out[0])}`;
  };
  const page = (await readFile(join(here, 'src', 'index.html'), 'utf8'))
    .replace('assets/app.js', named(js, 'src/main.js'))
    .replace('assets/app.css', named(css, 'src/style.css'))
    .replace('assets/xterm.css', named(css, 'xterm.css'));
  await writeFile(join(outdir, 'index.html'), page);
  return outdir;
}

// Sizes of the built files, gzip-compressed, split into the xterm.js part and the rest.
export async function sizeReport(outdir) {
  const files = [];
  const walk = async (dir) => {
    for (const e of await readdir(dir, { withFileTypes: true })) {
      const p = join(dir, e.name);
      if (e.isDirectory()) {
        if (p !== join(outdir, 'log')) await walk(p);
      } else files.push(p);
    }
  };
  await walk(outdir);
  let xterm = 0;
  let rest = 0;
  const rows = [];
  for (const f of files) {
    const data = await readFile(f);
    const gz = gzipSync(data, { level: 9 }).length;
    const isXterm = /xterm/.test(f) || data.includes('xterm-helper-textarea');
    if (isXterm) xterm += gz;
    else rest += gz;
    rows.push({ file: f.slice(outdir.length + 1), bytes: (await stat(f)).size, gzip: gz, xterm: isXterm });
  }
  return { rows, xterm, rest };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const at = args.indexOf('--outdir');
  const outdir = await build(at >= 0 ? resolve(args[at + 1]) : undefined);
  if (args.includes('--report')) {
    const r = await sizeReport(outdir);
    for (const row of r.rows) console.log(`${row.file}\t${row.bytes} B\t${row.gzip} B gzip${row.xterm ? '\t(xterm.js)' : ''}`);
    console.log(`gzip total without xterm.js: ${(r.rest / 1024).toFixed(1)} KiB; xterm.js: ${(r.xterm / 1024).toFixed(1)} KiB`);
  }
  console.log(`built ${outdir}`);
}
