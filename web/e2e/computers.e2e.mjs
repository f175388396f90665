// The helper's page without a person: the saved computers against the development relay (a
// computer that is not online, with what a page can't do about it), the install offer's
// password rules, and the page at a phone's width used with the keyboard alone.
//
//   node e2e/computers.e2e.mjs --relay PATH
import test from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import * as h from './harness.mjs';

const opts = h.args();
const TOKEN = 'helper-token';

test('the page\'s computers, password rules and keyboard use', { skip: !opts.relay && 'needs --relay' }, async (t) => {
  const dir = h.tempDir('web-computers');
  const closing = [];
  t.after(async () => {
    for (const close of closing.reverse()) await close();
    await h.stopAll();
    h.cleanup(dir);
  });
  const relay = await h.relay(opts.relay, dir, TOKEN);
  const origin = relay.site;
  const chromium = await h.browser(join(dir, 'profile'));
  closing.push(() => chromium.close());
  const page = await chromium.newPage();
  page.on('dialog', (d) => d.accept());
  await page.setViewport({ width: 375, height: 740 });
  await page.goto(`${origin}/index.html`);

  await t.test('signing in with the keyboard alone, every control showing its focus', async () => {
    await page.waitForSelector('#view-signin:not([hidden])');
    const reached = [];
    for (let i = 0; i < 8; ++i) {
      await page.keyboard.press('Tab');
      reached.push(await page.evaluate(() => {
        const e = document.activeElement;
        const style = getComputedStyle(e);
        return { id: e.id || e.textContent.trim(), outlined: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0 };
      }));
    }
    const ids = reached.map((r) => r.id);
    for (const want of ['helper-name', 'token', 'remember', 'Sign in']) assert.ok(ids.includes(want), `${want} is not reached by Tab: ${ids}`);
    for (const r of reached.filter((r) => ['helper-name', 'token', 'remember', 'Sign in'].includes(r.id))) {
      assert.ok(r.outlined, `${r.id} shows no focus`);
    }
    await page.focus('#helper-name');
    await page.keyboard.type('Helen Helper');
    await page.focus('#token');
    await page.keyboard.type(TOKEN);
    await page.keyboard.press('Enter');
    await page.waitForSelector('#view-invite:not([hidden])');
    // Without "remember", the token lives only as long as the tab.
    assert.equal(await page.evaluate(() => localStorage.getItem('quillmarch.token')), null);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('quillmarch.token')), TOKEN);
  });

  await t.test('at a phone\'s width nothing runs off the side', async () => {
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.equal(overflow, 0);
  });

  await t.test('the install offer refuses a short password and two different ones', async () => {
    const cases = [
      ['short1', 'short1', 'The password needs at least 8 characters.'],
      ['long enough 1', 'long enough 2', "The two passwords don't match."],
    ];
    await page.click('#purpose-install');
    for (const [first, second, sentence] of cases) {
      await page.$eval('#install-password', (e) => { e.value = ''; });
      await page.$eval('#install-password2', (e) => { e.value = ''; });
      await page.type('#install-password', first);
      await page.type('#install-password2', second);
      await page.click('#make-invite');
      await page.waitForFunction((s) => document.getElementById('problem').textContent === s, { timeout: 5000 }, sentence);
      assert.equal(await page.$eval('#invite-made', (e) => e.hidden), true, 'an invite was made');
    }
  });

  await t.test('a saved computer that is not online says so and names the command-line wake', async () => {
    await page.evaluate(() => localStorage.setItem('quillmarch.computers', JSON.stringify({
      computers: [{ name: 'Grandma\'s <b>laptop</b>', id: '0123456789abcdef0123456789abcdef', site: location.origin, os: 'linux' }],
    })));
    await page.click('#nav-computers');
    await page.waitForSelector('#computer-list li');
    // Names from outside are text, never markup.
    assert.equal(await page.$eval('#computer-list strong', (e) => e.textContent), 'Grandma\'s <b>laptop</b>');
    assert.equal(await page.$$eval('#computer-list b', (e) => e.length), 0);
    await page.click('#computer-list button');
    await page.type('#connect-password', 'the owner password');
    await page.click('#connect-go');
    await page.waitForFunction(() => !document.getElementById('problem').hidden, { timeout: 20000 });
    const problem = await page.$eval('#problem', (e) => e.textContent);
    // The relay refuses the link (404), or takes it and closes it as offline (4404): either
    // way the sentence says the computer isn't online.
    assert.ok(problem.startsWith("This computer isn't online right now"), problem);
    assert.match(problem, /quillmarch-viewer wake/);
  });
});
