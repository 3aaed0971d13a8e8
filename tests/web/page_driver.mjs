// Drives the door's web page in headless Chromium for the end-to-end tests. Commands come one
// a line on standard input and each is answered with one line, "ok ..." or "error ...":
//   open N URL         a page (N: 0, 1, ...) loads URL and waits until its line is open or
//                      closed
//   rows N             the 25 rows of page N's terminal as xterm.js holds them, as JSON
//   state N            what page N's script has seen (line open, closed and why, files), JSON
//   key N KEY          page N's terminal gets a key press (a key name such as ArrowDown)
//   screenshot N PATH  a picture of page N
//   close N            page N is closed, as a caller closes the tab
//   quit
// Downloads go to the folder given as the first argument.
import puppeteer from 'puppeteer-core';
import { execFileSync } from 'node:child_process';
import readline from 'node:readline';

const downloads = process.argv[2];
const chromium = process.env.CHROMIUM ||
  execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser']).toString().trim();
const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-sync',
              '--disable-background-networking', '--disable-component-update'];
// Chromium will not start as root with its sandbox on; an ordinary user keeps it.
if (process.getuid?.() === 0) args.push('--no-sandbox');
const browser = await puppeteer.launch({ executablePath: chromium, headless: true, args });
const pages = [];

async function open(n, url) {
  const page = await browser.newPage();
  pages[n] = page;
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  await page.goto(url);
  await page.waitForFunction(() => window.speedgate &&
    (window.speedgate.state.open || window.speedgate.state.closed), { timeout: 20000 });
  await page.click('#terminal');
  return page.evaluate(() => JSON.stringify(window.speedgate.state));
}

const commands = {
  open: (n, url) => open(n, url),
  rows: n => pages[n].evaluate(() => {
    const b = window.speedgate.term.buffer.active;
    const rows = [];
    for (let y = 0; y < 25; y++) rows.push(b.getLine(b.viewportY + y).translateToString(true));
    return JSON.stringify(rows);
  }),
  state: n => pages[n].evaluate(() => JSON.stringify(window.speedgate.state)),
  key: async (n, key) => { await pages[n].keyboard.press(key); return ''; },
  screenshot: async (n, path) => { await pages[n].screenshot({ path }); return path; },
  close: async n => { await pages[n].close(); return ''; },
};

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  const [name, n, ...rest] = line.trim().split(' ');
  if (name === 'quit') break;
  try {
    if (!commands[name]) throw new Error('unknown command ' + name);
    const answer = await commands[name](Number(n), rest.join(' '));
    process.stdout.write('ok ' + answer + '\n');
  } catch (e) {
    process.stdout.write('error ' + String(e.message).replace(/\n/g, ' ') + '\n');
  }
}
await browser.close();
