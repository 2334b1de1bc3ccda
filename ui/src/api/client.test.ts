import { describe, expect, it } from 'vitest';
import type { Clock } from './clock';
import {
  createApi,
  errorAnswerText,
  googleConnect,
  request,
  waitForReady,
  type Fetch,
} from './client';
import {
  BACKEND_UNREACHABLE,
  OTHER_SIGN_IN_RUNNING,
  PREVIOUS_SERVICE_RUNNING,
  SIGN_IN_FAILED,
  SIGN_IN_TIMED_OUT,
} from './messages';
import type { ConnectSnapshot, GoogleAccount } from './types';

const connection = { port: 4321, token: 'secret-token' };

/** A clock whose pauses pass at once, counting the time they would take. */
function fakeClock(): Clock & { slept: number[] } {
  let now = 1_000_000;
  const slept: number[] = [];
  return {
    slept,
    now: () => now,
    sleep: async (ms) => {
      slept.push(ms);
      now += ms;
    },
  };
}

function answering(status: number, body: string): Fetch {
  return async () => new Response(body === '' ? null : body, { status });
}

describe('request', () => {
  it.each([
    ['a detail text', 404, '{"detail": "Sync pair not found"}', 'Sync pair not found'],
    ['the first msg of a validation array', 422, '{"detail": [{"loc": ["body"], "msg": "days_back must be an integer"}, {"msg": "second"}]}', 'days_back must be an integer'],
    ['an empty body', 500, '', 'Request failed: 500'],
    ['a body that is not JSON', 502, 'Bad gateway', 'Bad gateway'],
    ['JSON without a usable detail', 400, '{"error": "x"}', '{"error": "x"}'],
  ])('fails with %s', async (_, status, body, text) => {
    await expect(request(connection, '/sync-pairs', {}, answering(status, body))).rejects.toThrow(text);
    expect(errorAnswerText(status, body)).toBe(text);
  });

  it.each(['Load failed', 'Failed to fetch'])('reports the connection failure "%s" as an unreachable backend', async (text) => {
    const refused: Fetch = async () => {
      throw new TypeError(text);
    };
    await expect(request(connection, '/state', {}, refused)).rejects.toThrow(BACKEND_UNREACHABLE);
  });

  it('passes other sending failures on unchanged', async () => {
    const broken: Fetch = async () => {
      throw new Error('Something else');
    };
    await expect(request(connection, '/state', {}, broken)).rejects.toThrow('Something else');
  });

  it('sends the token everywhere but to /health, and JSON bodies', async () => {
    const sent: { url: string; init: RequestInit }[] = [];
    const recording: Fetch = async (url, init) => {
      sent.push({ url: String(url), init: init ?? {} });
      return new Response('{}', { status: 200 });
    };
    const api = createApi(async () => connection, recording);
    await api.health();
    await api.savePair({ id: null } as never);
    const headers = sent.map((call) => call.init.headers as Record<string, string>);
    expect(headers[0]['x-tavrin-token']).toBeUndefined();
    expect(headers[1]['x-tavrin-token']).toBe('secret-token');
    expect(headers[1]['Content-Type']).toBe('application/json');
    expect(sent[1]).toMatchObject({ url: 'http://127.0.0.1:4321/sync-pairs', init: { method: 'POST', body: '{"id":null}' } });
  });

  it('puts ids into one path segment each', async () => {
    const urls: string[] = [];
    const recording: Fetch = async (url) => {
      urls.push(String(url));
      return new Response('{}', { status: 200 });
    };
    const api = createApi(async () => connection, recording);
    await api.calendarSetHidden('pair_0123456789', 'abc/def?x#1', true);
    await api.googleDisconnectAccount('ana+work@example.com');
    await api.calendarEvents({ start: '2026-01-01T00:00:00' });
    await api.calendarEvents();
    expect(urls.map((url) => url.replace('http://127.0.0.1:4321', ''))).toEqual([
      '/calendar/events/pair_0123456789/abc%2Fdef%3Fx%231/hide',
      '/google/accounts/ana%2Bwork%40example.com',
      '/calendar/events?start=2026-01-01T00%3A00%3A00',
      '/calendar/events',
    ]);
  });
});

describe('waitForReady', () => {
  it('returns at the first handshake of this release', async () => {
    const clock = fakeClock();
    let probes = 0;
    const slowStart: Fetch = async () => {
      probes += 1;
      if (probes < 3) throw new TypeError('Failed to fetch');
      return new Response('{"ok": true, "protocol_version": 4}', { status: 200 });
    };
    await waitForReady(1, 45000, slowStart, clock);
    expect(probes).toBe(3);
    expect(clock.slept).toEqual([400, 400]);
  });

  it.each([
    ['protocol 3', '{"ok": true, "protocol_version": 3}'],
    ['ok false', '{"ok": false, "protocol_version": 4}'],
  ])('fails at once when a service answers %s', async (_, body) => {
    const clock = fakeClock();
    await expect(waitForReady(1, 45000, answering(200, body), clock)).rejects.toThrow(PREVIOUS_SERVICE_RUNNING);
    expect(clock.slept).toEqual([]);
  });

  it.each([
    ['nothing listening', async () => {
      throw new TypeError('Failed to fetch');
    }],
    ['an error status', answering(503, '')],
    ['an unreadable body', answering(200, 'not json')],
  ] as [string, Fetch][])('keeps probing through %s until the budget is spent', async (_, fetchImpl) => {
    const clock = fakeClock();
    await expect(waitForReady(1, 1000, fetchImpl, clock)).rejects.toThrow(BACKEND_UNREACHABLE);
    expect(clock.slept).toEqual([400, 400, 200]);
  });
});

const account: GoogleAccount = {
  id: 'ana@example.com',
  email: 'ana@example.com',
  connected: true,
  needs_reconnect: false,
  calendar_count: 2,
  job_count: 0,
};

function snapshot(status: ConnectSnapshot['status'], target: string | null, extra: Partial<ConnectSnapshot> = {}): ConnectSnapshot {
  return { status, account: null, error: null, target_account_id: target, ...extra };
}

type Step = ConnectSnapshot | Error;

/** A backend whose start and status calls answer from scripts; the last status step repeats. */
function scriptedSignIn(starts: Step[], statuses: Step[]) {
  const calls = { starts: [] as (string | null)[], statuses: 0 };
  const next = (steps: Step[], index: number) => {
    const step = steps[Math.min(index, steps.length - 1)];
    if (step instanceof Error) throw step;
    return step;
  };
  return {
    calls,
    api: {
      googleConnectStart: async (target: string | null) => next(starts, calls.starts.push(target) - 1),
      googleConnectStatus: async () => next(statuses, calls.statuses++),
    },
  };
}

describe('googleConnect', () => {
  it('goes straight to polling when the start is refused because the same reconnect runs', async () => {
    const backend = scriptedSignIn(
      [new Error('Another Google sign-in is already in progress.')],
      [snapshot('running', account.id), snapshot('complete', account.id, { account })],
    );
    const clock = fakeClock();
    await expect(googleConnect(backend.api, account.id, clock)).resolves.toEqual(account);
    expect(backend.calls.starts).toEqual([account.id]);
    expect(clock.slept).toEqual([1000]);
  });

  it('retries a refused start five times, then fails with its error', async () => {
    const backend = scriptedSignIn([new Error('Another Google sign-in is already in progress.')], [snapshot('running', 'someone@else.com')]);
    const clock = fakeClock();
    await expect(googleConnect(backend.api, null, clock)).rejects.toThrow('Another Google sign-in is already in progress.');
    expect(backend.calls.starts).toHaveLength(5);
    expect(clock.slept).toEqual([750, 750, 750, 750]);
  });

  it('tolerates 29 failed polls in a row but not 30', async () => {
    const lost = new Error(BACKEND_UNREACHABLE);
    const tolerated = scriptedSignIn([snapshot('running', null)], [...Array(29).fill(lost), snapshot('complete', null, { account })]);
    await expect(googleConnect(tolerated.api, null, fakeClock())).resolves.toEqual(account);
    const fatal = scriptedSignIn([snapshot('running', null)], [...Array(30).fill(lost), snapshot('complete', null, { account })]);
    await expect(googleConnect(fatal.api, null, fakeClock())).rejects.toThrow(BACKEND_UNREACHABLE);
    expect(fatal.calls.statuses).toBe(30);
  });

  it.each([
    ['another target', [snapshot('running', 'bo@example.com')], OTHER_SIGN_IN_RUNNING],
    ['an error with its text', [snapshot('error', null, { error: 'Sign in as a. You selected b; your existing connection was kept.' })], 'Sign in as a. You selected b; your existing connection was kept.'],
    ['an error without text', [snapshot('error', null)], SIGN_IN_FAILED],
  ] as [string, Step[], string][])('fails on %s', async (_, statuses, text) => {
    const backend = scriptedSignIn([snapshot('running', null)], statuses);
    await expect(googleConnect(backend.api, null, fakeClock())).rejects.toThrow(text);
  });

  it('gives up after 300 polls without an end, leaving the backend to finish', async () => {
    const backend = scriptedSignIn([snapshot('running', null)], [snapshot('running', null)]);
    const clock = fakeClock();
    await expect(googleConnect(backend.api, null, clock)).rejects.toThrow(SIGN_IN_TIMED_OUT);
    expect(backend.calls.statuses).toBe(300);
    expect(clock.slept.every((ms) => ms === 1000)).toBe(true);
  });

  it('answers a sign-in that completed with its start at once', async () => {
    const backend = scriptedSignIn([snapshot('complete', null, { account })], []);
    await expect(googleConnect(backend.api, null, fakeClock())).resolves.toEqual(account);
  });
});
