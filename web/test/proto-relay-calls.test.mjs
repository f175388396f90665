// The page's relay calls without a relay: the invite request and its answers (a fetch that
// records the call stands for the service), the connect ticket, and the WebSocket addresses.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  RelayError,
  connect,
  createInvite,
  endpointUrl,
  formatCode,
  inviteUrl,
  requestConnectTicket,
} from '../src/proto/relay.js';

const VALID = { id: 'abcdefghij', code: '482913507', link: 'http://relay.test/s/abcdefghij', viewerKey: 'k', expiresIn: 600 };

function fakeFetch(status, body) {
  const calls = [];
  const fetch = async (url, init) => {
    calls.push({ url, init });
    if (status === 'fail') throw new TypeError('Failed to fetch');
    return new Response(typeof body === 'string' ? body : JSON.stringify(body), { status });
  };
  return { fetch, calls };
}

test('an invite is asked for with the bearer token and the helper name, and only a valid answer is taken', async (t) => {
  const site = 'http://127.0.0.1:8080';
  const cases = [
    { name: 'a valid invite', status: 200, body: VALID, want: VALID },
    { name: 'a valid invite beside an error text', status: 200, body: { ...VALID, error: 'x' }, want: VALID },
    { name: 'eight digits', status: 200, body: { ...VALID, code: '48291350' }, error: "127.0.0.1:8080's answer couldn't be read." },
    { name: 'digits and a letter', status: 200, body: { ...VALID, code: '48291350a' }, error: "127.0.0.1:8080's answer couldn't be read." },
    { name: 'a nine-character id', status: 200, body: { ...VALID, id: 'abcdefghi' }, error: "127.0.0.1:8080's answer couldn't be read." },
    { name: 'no lifetime', status: 200, body: { ...VALID, expiresIn: undefined }, error: "127.0.0.1:8080's answer couldn't be read." },
    { name: 'not JSON', status: 200, body: '<html>', error: "127.0.0.1:8080's answer couldn't be read." },
    { name: 'a refusal with its text', status: 403, body: { error: 'Invites are paused.' }, error: 'Invites are paused.' },
    { name: 'a refusal without text', status: 403, body: '', error: '127.0.0.1:8080 answered 403.' },
    { name: 'no answer', status: 'fail', body: '', error: "127.0.0.1:8080 couldn't be reached (Failed to fetch)." },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { fetch, calls } = fakeFetch(c.status, c.body);
      const made = createInvite({ site, token: 'tok', name: 'Ada', fetch });
      if (c.want) assert.deepEqual(await made, c.want);
      else await assert.rejects(made, (e) => e instanceof RelayError && e.message === c.error);
      assert.equal(calls.length, 1);
      assert.equal(calls[0].url, 'http://127.0.0.1:8080/api/share/invites');
      assert.equal(calls[0].init.method, 'POST');
      assert.equal(calls[0].init.headers.Authorization, 'Bearer tok');
      assert.deepEqual(JSON.parse(calls[0].init.body), { name: 'Ada' }, 'no purpose, only the name');
    });
  }
  await t.test('the install offer names its purpose', async () => {
    const { fetch, calls } = fakeFetch(200, VALID);
    await createInvite({ site, token: 'tok', name: 'Ada', purpose: 'install', fetch });
    assert.deepEqual(JSON.parse(calls[0].init.body), { name: 'Ada', purpose: 'install' });
  });
});

test('addresses: the invite URL keeps the site path, the relay endpoints replace it', () => {
  assert.equal(inviteUrl('https://example.org/relay/'), 'https://example.org/relay/api/share/invites');
  assert.equal(inviteUrl('https://example.org/relay?x=1#y'), 'https://example.org/relay/api/share/invites');
  assert.equal(
    endpointUrl('https://example.org:8443/relay', '/api/share/viewer', [['id', 'a b&c'], ['key', 'k/+']]),
    'wss://example.org:8443/api/share/viewer?id=a%20b%26c&key=k%2F%2B',
  );
  assert.equal(endpointUrl('http://127.0.0.1:9', '/api/share/connect', []), 'ws://127.0.0.1:9/api/share/connect');
  assert.equal(endpointUrl('not a url', '/x', []), null);
  assert.equal(formatCode('482913507'), '482 913 507');
  assert.equal(formatCode('4829'), '4829');
});

test('a connect ticket is asked for with the bearer token and goes on the WebSocket address', async () => {
  const { fetch, calls } = fakeFetch(200, { ticket: 'T1 x' });
  const getTicket = () => requestConnectTicket({ site: 'http://127.0.0.1:8080', token: 'tok', fetch });
  const urls = [];
  const socketFactory = (url) => {
    urls.push(url);
    const socket = { send() {}, close() {} };
    // Refused before it opens, as a browser reports an upgrade the relay turned down.
    setImmediate(() => socket.onclose({ code: 1006, reason: '' }));
    return socket;
  };
  await assert.rejects(
    connect({ site: 'http://127.0.0.1:8080', path: '/api/share/connect', query: [['id', 'i']], bearer: true, getTicket, socketFactory }),
    { message: "127.0.0.1:8080 couldn't be reached. Check the internet connection and try again." },
  );
  assert.equal(calls[0].url, 'http://127.0.0.1:8080/api/share/tickets');
  assert.equal(calls[0].init.headers.Authorization, 'Bearer tok');
  assert.deepEqual(urls, ['ws://127.0.0.1:8080/api/share/connect?id=i&ticket=T1%20x']);

  for (const [status, body, message] of [
    [401, '', 'Sign in to your Quillmarch account to connect (Settings → Account).'],
    [401, { error: 'Sign in again.' }, 'Sign in again.'],
    [429, { error: 'Too many.' }, 'Too many.'],
    [200, { expiresIn: 30 }, "127.0.0.1:8080's answer couldn't be read."],
  ]) {
    const refused = fakeFetch(status, body);
    await assert.rejects(requestConnectTicket({ site: 'http://127.0.0.1:8080', token: 'bad', fetch: refused.fetch }), { message });
  }
});

test('a relay that upgrades and then says nothing, or something that is no JSON object, is named', async (t) => {
  const cases = [
    { name: 'silence', first: null, want: "127.0.0.1:8080 couldn't be reached. Check the internet connection and try again." },
    { name: 'not JSON', first: 'hello', want: "127.0.0.1:8080's answer couldn't be read." },
    { name: 'a JSON array', first: '[1]', want: "127.0.0.1:8080's answer couldn't be read." },
    { name: 'a close with a reason', close: { code: 1008, reason: 'Not for you.' }, want: 'Not for you.' },
    { name: 'the computer is offline', close: { code: 4404, reason: '' }, want: "This computer isn't online right now. Try again in a minute." },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const closes = [];
      const socketFactory = () => {
        const socket = { send() {}, close: (code) => closes.push(code) };
        setImmediate(() => {
          socket.onopen({});
          if (c.first !== null && c.first !== undefined) socket.onmessage({ data: c.first });
          if (c.close) socket.onclose(c.close);
        });
        return socket;
      };
      await assert.rejects(
        // Only the silent relay waits for the time-out; the others must not race it.
        connect({ site: 'http://127.0.0.1:8080', path: '/api/share/viewer', query: [], socketFactory, timeoutMs: c.first === null ? 50 : 60000 }),
        { message: c.want },
      );
    });
  }
});
