// The console in headless Chromium against the real service, a real aria2c
// and the loopback peer of harness.mjs. The checks look at the DOM and at
// the requests the page sends; screenshots go to the build directory for
// people to look at.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  apiCall, apiGet, apiRequests, extractIdentity, launchBrowser, openConsole, removeLoaderState, screenshotDir,
  startStack, stopStack, waitFor, waitForRegions, writeLoaderState,
} from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Runs "body" with a fresh stack, stopped afterwards whatever happens.
async function withStack(options, body) {
  const stack = await startStack(options);
  try {
    return await body(stack);
  } catch (err) {
    err.message += `\nservice log:\n${readFileSync(stack.logPath, 'utf8')}`;
    throw err;
  } finally {
    await stopStack(stack);
  }
}

// Waits until the element's text is "expected"; fails showing what it is.
async function expectText(page, selector, expected) {
  const matches = typeof expected === 'string' ? (text) => text === expected : (text) => expected.test(text);
  try {
    await page.waitForFunction(([s, source, isText]) => {
      const text = document.querySelector(s)?.textContent;
      return text !== undefined && (isText ? text === source : new RegExp(source).test(text));
    }, [selector, typeof expected === 'string' ? expected : expected.source, typeof expected === 'string'], { timeout: 10000 });
  } catch {
    const actual = await page.locator(selector).first().textContent({ timeout: 1000 }).catch(() => '(no such element)');
    assert.ok(matches(actual ?? ''), `${selector}: expected ${expected}, got ${JSON.stringify(actual)}`);
  }
}

const texts = (page, selector) => page.locator(selector).allTextContents();
const classOf = (page, selector) => page.locator(selector).getAttribute('class');
const showTab = (page, name) => page.click(`#tabs [data-tab=${name}]`);

// The question the page asks in itself (removal, an activation that may
// not fit): what it shows, before it is answered.
async function question(page) {
  await page.locator('#ask').waitFor({ state: 'visible' });
  return page.evaluate(() => {
    const shown = (id) => (document.getElementById(id).hidden ? null : document.getElementById(id).textContent);
    return { message: shown('ask-message'), detail: shown('ask-detail'), choice: shown('ask-choice'),
      warning: shown('ask-warning'), ok: shown('ask-ok'), cancel: shown('ask-cancel') };
  });
}

// Answers the page's question: "ok" or "cancel", ticking the file's box first when asked.
async function answer(page, button, { deleteFile = false } = {}) {
  if (deleteFile) await page.check('#ask-delete-file');
  await page.click(`#ask-${button}`);
  await page.locator('#ask').waitFor({ state: 'hidden' });
}

// Resolves with the next request for which "filter" holds.
const nextRequest = (page, filter) => page.waitForRequest((r) => {
  const url = new URL(r.url());
  return url.pathname.startsWith('/v1/api/') && filter({ method: r.method(), path: url.pathname.slice('/v1/api/'.length) });
});

// ---------------------------------------------------------------------------

describe('language', () => {
  // Texts the page must show exactly, per language.
  const quoted = [
    ['#tabs [data-tab=dashboard]', '仪表盘', 'Dashboard'],
    ['#tabs [data-tab=regions]', '🌍 区域', '🌍 Regions'],
    ['#tabs [data-tab=overpass]', 'Overpass API', 'Overpass API'],
    ['[data-i18n=downloads_dir]', '下载目录', 'Downloads'],
    ['[data-i18n=auto_refresh]', '每 10 秒自动刷新', 'Auto-refreshing every 10 seconds'],
    ['[data-i18n=active_regions]', '已选区域', 'Active Regions'],
    ['[data-i18n=select_region_desc]', '选择区域下载 OpenStreetMap 数据。下载完成后需手动激活。',
      'Select a region to download its OpenStreetMap data. Activate manually after download completes.'],
    ['[data-i18n=planet_data_desc]', '下载完整的全球 OpenStreetMap 数据（约 80GB 压缩后）。',
      'Download the complete global OpenStreetMap data (~80GB compressed).'],
    ['[data-i18n=custom_region_desc]', '提供 planet 文件 URL 和可选的差分 URL 来添加自定义区域。',
      'Add a custom region by providing the planet file URL and optional diff URL.'],
    ['[data-i18n=planet_url]', 'Planet URL *', 'Planet URL *'],
    ['[data-i18n=proxy_optional]', '代理（可选）', 'Proxy (optional)'],
    ['[data-i18n=completed_downloads]', '已完成/已停止', 'Completed / Stopped'],
    ['[data-i18n=data_freshness]', '数据新鲜度', 'Data Freshness'],
    ['#active-regions', '🌍尚未选择区域，请从下方选择区域下载数据', '🌍No regions selected yet. Choose a region below to download data.'],
  ];
  const placeholders = [
    ['#custom-name', '如：我的区域', 'e.g. My Region'],
    ['#region-proxy', /^可选代理，如 http:\/\/\S+:8080$/, /^Optional proxy, e\.g\. http:\/\/\S+:8080$/],
  ];

  async function expectLanguage(page, lang) {
    const column = lang === 'zh' ? 1 : 2;
    assert.equal(await page.getAttribute('html', 'lang'), lang === 'zh' ? 'zh-CN' : 'en');
    assert.equal(await page.textContent('#lang-switch'), lang === 'zh' ? 'EN' : '中文');
    for (const row of quoted) await expectText(page, row[0], row[column]);
    for (const row of placeholders) {
      const actual = await page.getAttribute(row[0], 'placeholder');
      if (typeof row[column] === 'string') assert.equal(actual, row[column]);
      else assert.match(actual, row[column]);
    }
  }

  test('Chinese by default, English after the switch, remembered across a reload', () => withStack({ aria2: false }, async (stack) => {
    const page = await openConsole(browser, stack);
    await expectLanguage(page, 'zh');
    await page.click('#lang-switch');
    await expectLanguage(page, 'en');
    assert.equal(await page.evaluate(() => localStorage.getItem('lang')), 'en');
    await page.reload();
    await expectLanguage(page, 'en');
    await page.click('#lang-switch');
    await expectLanguage(page, 'zh');
    assert.equal(await page.evaluate(() => localStorage.getItem('lang')), 'zh');

    // Nothing comes from anywhere but the service.
    const origins = new Set(page.requests.map((r) => new URL(r.url()).origin));
    assert.deepEqual([...origins], [new URL(stack.url).origin]);
    await page.context().close();
  }));

  test('"en" stored before the first load gives English', () => withStack({ aria2: false }, async (stack) => {
    const page = await openConsole(browser, stack, { lang: 'en' });
    await expectLanguage(page, 'en');
    await page.context().close();
  }));

  test('both dictionaries hold the same keys, each with a text of its own language', () => withStack({ aria2: false }, async (stack) => {
    const page = await openConsole(browser, stack);
    const { zh, en } = await page.evaluate(() => i18n);
    assert.equal(Object.keys(zh).length, 112);
    assert.deepEqual(Object.keys(zh).sort(), Object.keys(en).sort());
    const sameInBoth = ['tab_overpass', 'overpass_api', 'diff_url', 'planet_url'];
    for (const key of Object.keys(zh)) {
      if (sameInBoth.includes(key)) assert.equal(zh[key], en[key], key);
      else assert.match(zh[key], /[\u4e00-\u9fff]/, `${key} has no Chinese text: ${zh[key]}`);
      assert.doesNotMatch(en[key], /[\u4e00-\u9fff]/, key);
    }
    // Every translatable element names a key of the dictionaries.
    const used = await page.evaluate(() => [...document.querySelectorAll('[data-i18n]')].map((e) => e.dataset.i18n)
      .concat([...document.querySelectorAll('[data-i18n-placeholder]')].map((e) => e.dataset.i18nPlaceholder)));
    for (const key of used) assert.ok(Object.hasOwn(zh, key), key);

    // A key missing from Chinese falls back to English, one missing from both to itself.
    assert.deepEqual(await page.evaluate(() => { delete i18n.zh.logs; return [t('logs'), t('no_such_key')]; }), ['Logs', 'no_such_key']);
    await page.context().close();
  }));
});

// ---------------------------------------------------------------------------

describe('dashboard and Overpass panel', () => {
  test('show the status of a running Overpass server and a connected aria2', () => withStack({
    dbFiles: { 'nodes.map': 'x'.repeat(3000), 'update.log': 'first line\nsecond line\n' },
  }, async (stack) => {
    const page = await openConsole(browser, stack, { clock: true });
    const overpass = (await apiGet(stack, 'overpass/status')).body;
    await expectText(page, '#api-health', '✅ 正常');
    await expectText(page, '#api-freshness', '2024-06-12T21:21:02Z');
    await expectText(page, '#api-status', 'running');
    await expectText(page, '#logs', /^first line\nsecond line/);

    const { disk } = (await apiGet(stack, 'status')).body;
    await expectText(page, '#overpass-status', '运行中');
    assert.match(await classOf(page, '#overpass-dot'), /\bgreen\b/);
    await expectText(page, '#overpass-timestamp', '2024-06-12T21:21:02Z');
    await expectText(page, '#overpass-db-size', overpass.db_size);
    await expectText(page, '#downloader-connection', '已连接');
    assert.match(await classOf(page, '#downloader-dot'), /\bgreen\b/);
    await expectText(page, '#downloader-active', '0');
    // Each size with the free space of its disk beside it (which may move between two reads).
    const withFree = (size) => new RegExp(`^${size.replace('.', '\\.')} · 剩余 \\d+\\.\\d\\d [KMGT]B$`);
    await expectText(page, '#disk-db', withFree(disk.db_size));
    await expectText(page, '#disk-downloads', withFree(disk.downloads_size));
    await expectText(page, '#region-badge', '🌍 无区域');

    // The switch relabels at once; values drawn by the script follow at the next refresh.
    await page.click('#lang-switch');
    await page.clock.runFor(10000);
    await expectText(page, '#api-health', '✅ Healthy');
    await expectText(page, '#overpass-status', 'Running');
    await expectText(page, '#downloader-connection', 'Connected');
    await expectText(page, '#region-badge', '🌍 No regions');
    await page.context().close();
  }));

  // With no Overpass server and no aria2: the state word follows the database directory.
  for (const [name, dbFiles, zh] of [
    ['an empty database directory', {}, '等待数据'],
    ['a filled database directory', { 'nodes.map': 'x' }, '启动中'],
  ]) {
    test(`peers down and ${name}`, () => withStack({ aria2: false, overpass: false, dbFiles }, async (stack) => {
      const page = await openConsole(browser, stack);
      await expectText(page, '#api-health', '❌ 异常');
      await expectText(page, '#api-freshness', '-');
      await expectText(page, '#overpass-status', zh);
      assert.match(await classOf(page, '#overpass-dot'), /\bred\b/);
      await expectText(page, '#downloader-connection', '已断开');
      assert.match(await classOf(page, '#downloader-dot'), /\bred\b/);
      await expectText(page, '#overpass-timestamp', '-');
      // The download list is an error reply: three empty lists.
      await showTab(page, 'downloads');
      await expectText(page, '#downloads-active', '暂无活动下载');
      await expectText(page, '#downloads-waiting', '暂无等待中的下载');
      await expectText(page, '#downloads-stopped', '暂无已完成的下载');
      await page.context().close();
    }));
  }

  test('preprocessing shows its progress only above zero', () => withStack({ aria2: false }, async (stack) => {
    for (const [progress, zh] of [[0, '数据预处理中'], [42, '数据预处理中 42%']]) {
      const context = await browser.newContext();
      const page = await context.newPage();
      // The service's own replies, turned into those of a preprocessing server.
      for (const route of ['status', 'overpass/status']) {
        await page.route(`**/v1/api/${route}`, async (r) => {
          const reply = await r.fetch();
          const body = await reply.json();
          const target = route === 'status' ? body.overpass : body;
          target.status = 'preprocessing';
          if (progress) target.preprocess_progress = progress;
          return r.fulfill({ response: reply, json: body });
        });
      }
      await page.goto(stack.url);
      await expectText(page, '#api-status', zh);
      await expectText(page, '#overpass-status', zh);
      assert.match(await classOf(page, '#overpass-dot'), /\bred\b/);
      await context.close();
    }
  }));

  test('six GETs at load and again every 10 seconds', () => withStack({ aria2: false }, async (stack) => {
    const page = await openConsole(browser, stack, { clock: true });
    const gets = () => apiRequests(page, (r) => r.method === 'GET').map((r) => r.path).sort();
    const six = ['continents', 'downloads', 'overpass/logs', 'overpass/status', 'regions', 'status'];
    await waitFor('the first refresh', () => gets().length >= 6);
    assert.deepEqual(gets(), six);
    await page.clock.runFor(9000);
    assert.equal(gets().length, 6);
    await page.clock.runFor(1000);
    await waitFor('the second refresh', () => gets().length >= 12);
    assert.deepEqual(gets(), [...six, ...six].sort());
    await page.context().close();
  }));
});

// ---------------------------------------------------------------------------

describe('downloads panel', () => {
  test('lists, pauses, resumes and removes downloads', () => withStack({ maxConcurrent: 1 }, async (stack) => {
    const X = stack.peer.extractBase;
    const lists = async () => (await apiGet(stack, 'downloads')).body;
    const add = async (file) => (await apiCall(stack, 'POST', 'downloads', { url: X + file })).body.gid;
    const complete = await add('files/complete.bin');
    await waitFor('the small download to complete', async () => (await lists()).stopped.length === 1);
    const failed = await add('files/missing.bin');
    await waitFor('the missing file to fail', async () => (await lists()).stopped.length === 2);
    const active = await add('files/held-1.bin');
    await waitFor('the held download to stall at 25%', async () => (await lists()).active[0]?.completedLength === '262144');
    const waiting = await add('files/held-2.bin');
    const paused = await add('files/held-3.bin');
    await apiCall(stack, 'POST', `downloads/${paused}/pause`);

    const page = await openConsole(browser, stack);
    await showTab(page, 'downloads');
    const item = (gid) => `.download[data-gid="${gid}"]`;
    const actions = (gid) => page.locator(`${item(gid)} button`).evaluateAll((bs) => bs.map((b) => `${b.dataset.action}:${b.textContent}`));
    await page.locator(`#downloads-stopped ${item(failed)}`).waitFor();

    // [list, gid, name, badge, colour, meta, bar width, buttons]
    const expected = [
      ['active', active, 'held-1.bin', 'active', 'green', /^256\.0 KB \/ 1\.0 MB( • \d+\.\d [KM]?B\/s)?$/, '25.0%', ['pause:暂停', 'remove:移除']],
      // aria2 is told each file's name, so it knows it before (or without) any byte.
      ['waiting', waiting, 'held-2.bin', 'waiting', 'orange', /^- \/ -$/, '0%', ['remove:移除']],
      ['waiting', paused, 'held-3.bin', 'paused', 'purple', /^- \/ -$/, '0%', ['resume:继续', 'remove:移除']],
      ['stopped', complete, 'complete.bin', 'complete', 'blue', /^4\.0 KB \/ 4\.0 KB$/, '100.0%', ['remove:移除']],
      ['stopped', failed, 'missing.bin', 'error', 'red', /^- \/ - • Error: Resource not found$/, '0%', ['remove:移除']],
    ];
    for (const [list, gid, name, word, colour, meta, width, buttons] of expected) {
      const at = `#downloads-${list} ${item(gid)}`;
      assert.equal(await page.textContent(`${at} .name`), name);
      assert.equal(await page.textContent(`${at} .badge`), word);
      assert.match(await classOf(page, `${at} .badge`), new RegExp(`\\b${colour}\\b`));
      assert.match(await page.textContent(`${at} .meta`), meta);
      assert.equal(await page.getAttribute(`${at} .progress > div`, 'style'), `width: ${width}`);
      assert.deepEqual(await actions(gid), buttons);
    }

    // Pause and resume reach aria2 through the API.
    const pause = nextRequest(page, (r) => r.method === 'POST' && r.path === `downloads/${active}/pause`);
    await page.click(`${item(active)} [data-action=pause]`);
    assert.equal((await pause).postData(), null);
    await waitFor('the pause', async () => (await lists()).waiting.some((d) => d.gid === active && d.status === 'paused'));
    await page.locator(`#downloads-waiting ${item(active)} [data-action=resume]`).waitFor();

    await page.click(`${item(paused)} [data-action=resume]`);
    await waitFor('the resume', async () => !(await lists()).waiting.some((d) => d.gid === paused && d.status === 'paused'));

    // Removal asks first; a cancelled question sends nothing.
    await page.click(`${item(complete)} [data-action=remove]`);
    assert.equal((await question(page)).message, '确定移除此下载？');
    await answer(page, 'cancel');
    assert.equal(apiRequests(page, (r) => r.method === 'DELETE').length, 0);
    const removed = nextRequest(page, (r) => r.method === 'DELETE');
    await page.click(`${item(complete)} [data-action=remove]`);
    await answer(page, 'ok');
    assert.equal((await removed).url(), `${stack.url}v1/api/downloads/${complete}`);
    assert.equal(apiRequests(page, (r) => r.method === 'DELETE').length, 1);
    await page.locator(item(complete)).waitFor({ state: 'detached' });
    assert.ok(!(await lists()).stopped.some((d) => d.gid === complete));
    await page.context().close();
  }));
});

// ---------------------------------------------------------------------------

describe('regions panel', () => {
  const continentsZh = ['非洲', '南极洲', '亚洲', '大洋洲', '中美洲', '欧洲', '北美洲', '南美洲'];
  const continentsEn = ['Africa', 'Antarctica', 'Asia', 'Australia & Oceania', 'Central America', 'Europe', 'North America', 'South America'];
  // The captured Apache listing of Europe: [region id, English name, Chinese name, meta in English].
  const europe = [
    ['bosnia-herzegovina-latest', 'Bosnia Herzegovina', '波黑', 'Updated: 2024-06-12 20:41 | Size: 71M'],
    ['taiwan-latest', 'China Taiwan', '中国台湾', 'Updated: 2024-06-12 21:05 | Size: 312M'],
    ['germany-240101', 'Germany', '德国', 'Updated: 2024-01-02 07:45 | Size: 3.8G'],
    ['germany-latest', 'Germany', '德国', 'Updated: 2024-06-12 21:21 | Size: 3.9G'],
    ['us-northeast-latest', 'Us Northeast', '美国东北部', 'Updated: 2024-06-12 20:58 | Size: 618M'],
  ];
  const openContinent = (page, id) => page.click(`.continent[data-continent-id="${id}"] .open`);
  const countryRequests = (page, id) => apiRequests(page, (r) => r.path === `continents/${id}/countries`).length;

  async function countryTiles(page) {
    return page.locator('#country-grid .country').evaluateAll((tiles) => tiles.map((t) => [
      t.dataset.regionId, t.querySelector('.name').textContent, t.querySelector('.meta')?.textContent ?? '',
    ]).sort((a, b) => (a[0] < b[0] ? -1 : 1)));
  }
  const byId = (rows) => [...rows].sort((a, b) => (a[0] < b[0] ? -1 : 1));

  test('continent grid and country view in both languages', () => withStack({ aria2: false }, async (stack) => {
    const page = await openConsole(browser, stack);
    await showTab(page, 'regions');
    await page.locator('.continent').nth(7).waitFor();
    assert.deepEqual(await texts(page, '.continent .name'), continentsZh);
    assert.deepEqual((await texts(page, '.continent .meta')).slice(0, 2), ['📦 ~7.4 GB', '📦 ~31.5 MB']);
    assert.deepEqual((await texts(page, '.continent button'))[0], '⬇️ 下载整个大洲');
    await page.click('#lang-switch');
    assert.deepEqual(await texts(page, '.continent .name'), continentsEn);
    assert.deepEqual((await texts(page, '.continent button'))[0], '⬇️ Download Continent');

    // Europe: the "-latest" file and the newest dated snapshot are two cards of one name.
    await openContinent(page, 'europe');
    await expectText(page, '#country-title', 'Europe');
    await page.locator('#country-grid .country').nth(4).waitFor();
    assert.deepEqual(await countryTiles(page), byId(europe.map(([id, en, , meta]) => [id, en, meta])));
    assert.deepEqual(await texts(page, '#country-grid .country button'), Array(5).fill('⬇️'));
    assert.ok(await page.isHidden('#continent-view'));
    await page.click('#lang-switch');
    await expectText(page, '#country-title', '欧洲');
    assert.deepEqual(await countryTiles(page), byId(europe.map(([id, , zh, meta]) => [id, zh,
      meta.replace('Updated', '更新于').replace('Size', '大小')])));

    // Back, and again: the country list is fetched once per page load.
    await page.click('#back-button');
    assert.ok(await page.isHidden('#country-view'));
    assert.ok(await page.isVisible('#continent-view'));
    await openContinent(page, 'europe');
    await page.locator('#country-grid .country').nth(4).waitFor();
    assert.equal(countryRequests(page, 'europe'), 1);

    // A listing that fails (404) or holds no extract gives the error text; the next opening tries again.
    for (const id of ['asia', 'africa']) {
      await page.click('#back-button');
      await openContinent(page, id);
      await expectText(page, '#country-grid', '加载区域列表失败');
    }
    await page.click('#back-button');
    await openContinent(page, 'asia');
    await waitFor('a second try', () => countryRequests(page, 'asia') === 2);
    await page.context().close();
  }));

  test('adding a continent, Antarctica, a country, the planet and custom regions sends their bodies', () => withStack({}, async (stack) => {
    const X = stack.peer.extractBase;
    const proxy = stack.peer.base;  // the peer serves proxied requests too
    const page = await openConsole(browser, stack);
    await showTab(page, 'regions');
    await page.locator('.continent').nth(7).waitFor();
    // The extract server's address in the form follows the service's setting.
    assert.equal(await page.getAttribute('#custom-planet-url', 'placeholder'), X + 'europe/andorra-latest.osm.bz2');
    assert.equal(await page.getAttribute('#custom-diff-url', 'placeholder'), X + 'europe/andorra-updates/');

    // Sends what "act" makes the page post to "regions", checks its body.
    async function expectPost(act, body) {
      const sent = nextRequest(page, (r) => r.method === 'POST' && r.path === 'regions');
      await act();
      const request = await sent;
      assert.equal(request.headers()['content-type'], 'application/json');
      if (body instanceof Function) body(request.postDataJSON());
      else assert.deepEqual(request.postDataJSON(), body);
    }

    await page.fill('#region-proxy', `  ${proxy}  `);
    await expectPost(() => page.click('.continent[data-continent-id=europe] button'), {
      region_id: 'europe', name: '欧洲', name_en: 'Europe', planet_url: X + 'europe-latest.osm.pbf',
      diff_url: X + 'europe-updates/', approx_size: '32.0 GB', proxy,
    });
    assert.ok(await page.isVisible('#continent-view'));

    await expectPost(() => openContinent(page, 'antarctica'), {
      region_id: 'antarctica', name: '南极洲', name_en: 'Antarctica', planet_url: X + 'antarctica-latest.osm.pbf',
      diff_url: X + 'antarctica-updates/', approx_size: '31.5 MB', proxy,
    });
    await page.locator('#continent-view').waitFor({ state: 'visible' });
    assert.ok(await page.isHidden('#country-view'));
    assert.equal(countryRequests(page, 'antarctica'), 0);

    await page.fill('#region-proxy', ' ');
    await openContinent(page, 'europe');
    const germany = '.country[data-region-id=germany-latest] button';
    await page.locator(germany).waitFor();
    await expectPost(() => page.click(germany), {
      region_id: 'germany-latest', name: '德国', name_en: 'Germany', planet_url: X + 'europe/germany-latest.osm.pbf',
      diff_url: X + 'europe/germany-updates/', approx_size: '3.9G',
    });
    assert.ok(await page.isDisabled(germany));
    assert.equal(await page.textContent(germany), '...');

    // In English the name is the English one; a dated snapshot updates from the same directory.
    await page.click('#lang-switch');
    await expectPost(() => page.click('.country[data-region-id=germany-240101] button'), {
      region_id: 'germany-240101', name: 'Germany', name_en: 'Germany', planet_url: X + 'europe/germany-240101.osm.pbf',
      diff_url: X + 'europe/germany-updates/', approx_size: '3.8G',
    });
    await page.click('#back-button');
    await expectPost(() => page.click('.continent[data-continent-id=africa] button'), {
      region_id: 'africa', name: 'Africa', name_en: 'Africa', planet_url: X + 'africa-latest.osm.pbf',
      diff_url: X + 'africa-updates/', approx_size: '7.4 GB',
    });

    await expectPost(() => page.click('#planet-button'), { is_planet: true });

    const fillCustom = async (name, planet, diff, customProxy) => {
      await page.fill('#custom-name', name);
      await page.fill('#custom-planet-url', planet);
      await page.fill('#custom-diff-url', diff);
      await page.fill('#custom-proxy', customProxy);
    };
    await fillCustom('My  Region', ` ${X}custom/andorra.osm.pbf `, '', ` ${proxy} `);
    await expectPost(() => page.click('#custom-button'), {
      region_id: 'my-region', name: 'My  Region', name_en: 'My  Region', planet_url: X + 'custom/andorra.osm.pbf',
      diff_url: '', proxy,
    });
    // The form is emptied once the reply is in; filled before that, it would be emptied after.
    await page.waitForFunction(() => document.querySelector('#custom-planet-url').value === '');
    await fillCustom('', X + 'custom/andorra.osm.pbf', X + 'custom/updates/', '');
    await expectPost(() => page.click('#custom-button'), (body) => {
      assert.match(body.region_id, /^custom-\d+$/);
      assert.deepEqual({ ...body, region_id: 'custom' }, {
        region_id: 'custom', name: 'Custom', name_en: 'Custom', planet_url: X + 'custom/andorra.osm.pbf',
        diff_url: X + 'custom/updates/',
      });
    });

    // Without a planet URL nothing is sent.
    const posts = apiRequests(page, (r) => r.method === 'POST').length;
    await fillCustom('Nowhere', '  ', '', '');
    await page.click('#custom-button');
    await waitFor('the alert', () => page.dialogs.some((d) => d.message === 'Planet URL is required'));
    assert.equal(apiRequests(page, (r) => r.method === 'POST').length, posts);
    await page.context().close();
  }));

  test('regions move through their states, activate and are removed', () => withStack({}, async (stack) => {
    const X = stack.peer.extractBase;
    const page = await openConsole(browser, stack, { clock: true });
    await showTab(page, 'regions');
    await openContinent(page, 'europe');
    for (const id of ['germany-latest', 'bosnia-herzegovina-latest', 'us-northeast-latest']) {
      await page.click(`.country[data-region-id=${id}] button`);
      await waitForRegions(stack, id + ' added', (list) => list.some((r) => r.id === id));
    }
    await fillAndAddCustom(page, 'My  Region', X + 'custom/andorra.osm.pbf');
    assert.deepEqual(await page.inputValue('#custom-name'), '', 'the form is emptied after a success');

    // A second add of an identifier in use: the service's error in an alert.
    await page.click('#back-button');
    await page.click('.continent[data-continent-id=europe] button');
    await waitForRegions(stack, 'europe added', (list) => list.some((r) => r.id === 'europe'));
    await page.click('.continent[data-continent-id=europe] button');
    await waitFor('the alert', () => page.dialogs.length === 1);
    assert.deepEqual(page.dialogs[0], { type: 'alert', message: 'Error: region europe is already added' });

    const settled = await waitForRegions(stack, 'the downloads to settle', (list) => {
      const state = Object.fromEntries(list.map((r) => [r.id, r]));
      return state['germany-latest']?.status === 'downloaded' && state['my-region']?.status === 'downloaded'
        && state['us-northeast-latest']?.status === 'error' && state['bosnia-herzegovina-latest']?.download_progress === 25
        && state.europe?.download_progress === 50;
    });
    await page.clock.runFor(10000);

    // [id, name, badge, colour, meta, buttons]
    const usNortheast = settled.find((r) => r.id === 'us-northeast-latest');
    const rows = [
      ['germany-latest', '德国', '📦 已下载', 'blue', X + 'europe/germany-latest.osm.pbf', ['activate:⚡ 激活', 'remove:移除']],
      ['bosnia-herzegovina-latest', '波黑', '⬇️ 下载中 25%', 'orange', X + 'europe/bosnia-herzegovina-latest.osm.pbf', ['remove:移除']],
      ['us-northeast-latest', '美国东北部', '❌ 错误', 'red', usNortheast.download_name, ['remove:移除']],
      ['my-region', 'My  Region', '📦 已下载', 'blue', X + 'custom/andorra.osm.pbf', ['activate:⚡ 激活', 'remove:移除']],
      ['europe', '欧洲', '⬇️ 下载中 50%', 'orange', X + 'europe-latest.osm.pbf', ['remove:移除']],
    ];
    assert.match(usNortheast.download_name, /^MD5校验失败: expected 0{32}, got [0-9a-f]{32}$/);
    const row = (id) => `#active-regions .region[data-region-id="${id}"]`;
    await expectText(page, `${row('europe')} .badge`, '⬇️ 下载中 50%');
    for (const [id, name, word, colour, meta, buttons] of rows) {
      assert.equal(await page.textContent(`${row(id)} .name`), name);
      assert.equal(await page.textContent(`${row(id)} .badge`), word);
      assert.match(await classOf(page, `${row(id)} .badge`), new RegExp(`\\b${colour}\\b`));
      assert.equal(await page.textContent(`${row(id)} .meta`), meta);
      assert.deepEqual(await page.locator(`${row(id)} button`).evaluateAll((bs) => bs.map((b) => `${b.dataset.action}:${b.textContent}`)), buttons);
    }
    assert.equal(await page.locator(`${row('bosnia-herzegovina-latest')} .progress > div`).evaluate((e) => e.style.width), '25%');
    assert.equal(await page.locator(`${row('germany-latest')} .progress`).count(), 0);

    // The country cards show the same states once the grid is drawn again.
    await openContinent(page, 'europe');
    const card = (id) => `.country[data-region-id="${id}"]`;
    await expectText(page, `${card('bosnia-herzegovina-latest')} .badge`, '⬇️ 25%');
    assert.equal(await page.textContent(`${card('us-northeast-latest')} .badge`), '❌ 错误');
    assert.equal(await page.textContent(`${card('germany-latest')} button`), '⚡ 激活');
    assert.equal(await page.textContent(`${card('germany-240101')} button`), '⬇️');

    // Activation from the country card: the header and no body; the badge follows.
    const activation = nextRequest(page, (r) => r.method === 'POST' && r.path.endsWith('/activate'));
    await page.click(`${card('germany-latest')} button`);
    const request = await activation;
    assert.equal(request.url(), `${stack.url}v1/api/regions/germany-latest/activate`);
    assert.equal(request.headers()['content-type'], 'application/json');
    assert.equal(request.postData(), null);
    await expectText(page, `${row('germany-latest')} .badge`, '✅ 已激活');
    await expectText(page, '#region-badge', '🌍 德国');

    // Activating another region from the list moves the badge.
    await page.click(`${row('my-region')} [data-action=activate]`);
    await expectText(page, `${row('my-region')} .badge`, '✅ 已激活');
    await expectText(page, `${row('germany-latest')} .badge`, '📦 已下载');
    await expectText(page, '#region-badge', '🌍 My  Region');

    // Removal asks first; a cancelled question sends nothing.
    await page.click(`${row('bosnia-herzegovina-latest')} [data-action=remove]`);
    assert.equal((await question(page)).message, '确定移除此区域？这不会删除已下载的数据。');
    await answer(page, 'cancel');
    assert.equal(apiRequests(page, (r) => r.method === 'DELETE').length, 0);
    const removal = nextRequest(page, (r) => r.method === 'DELETE' && r.path === 'regions');
    await page.click(`${row('bosnia-herzegovina-latest')} [data-action=remove]`);
    await answer(page, 'ok');
    assert.deepEqual((await removal).postDataJSON(), { region_id: 'bosnia-herzegovina-latest' });
    await page.locator(row('bosnia-herzegovina-latest')).waitFor({ state: 'detached' });
    assert.ok(!(await apiGet(stack, 'regions')).body.active.some((r) => r.id === 'bosnia-herzegovina-latest'));
    await page.context().close();
  }));
});

async function fillAndAddCustom(page, name, planetUrl) {
  await page.fill('#custom-name', name);
  await page.fill('#custom-planet-url', planetUrl);
  const sent = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/v1/api/regions'));
  await page.click('#custom-button');
  await sent;
  await page.waitForFunction(() => document.querySelector('#custom-planet-url').value === '');
}

// ---------------------------------------------------------------------------

describe('the disk', () => {
  const row = (id) => `#active-regions .region[data-region-id="${id}"]`;
  const item = (gid) => `.download[data-gid="${gid}"]`;
  const addRegion = (stack, id, name, file) => apiCall(stack, 'POST', 'regions',
    { region_id: id, name, name_en: name, planet_url: stack.peer.extractBase + file });
  const sizes = ['1280', '390'];

  async function shoot(page, name) {
    mkdirSync(screenshotDir, { recursive: true });
    await page.screenshot({ path: path.join(screenshotDir, `${name}.png`), fullPage: true });
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `${name} is wider than the window`);
  }

  // The database directory on a disk of 16 KiB, 4 of them taken by the
  // state file: Germany's 3000 bytes make about 17.58 KB of database, which
  // may fit into 12 KB; the 8000 of "large" about 46.88 KB, which cannot.
  test('free space beside the sizes; a database that may not fit is confirmed, one that cannot is refused', (t) => withStack({ dbDiskBytes: 16384 }, async (stack) => {
    if (!stack.mounted) return t.skip('a tmpfs cannot be mounted here');
    await addRegion(stack, 'germany-latest', 'Germany', 'europe/germany-latest.osm.pbf');
    await addRegion(stack, 'large', 'Large', 'custom/large.osm.pbf');
    await waitForRegions(stack, 'both downloaded', (list) => list.filter((r) => r.status === 'downloaded').length === 2);

    for (const lang of ['zh', 'en']) {
      for (const width of sizes) {
        const page = await openConsole(browser, stack, { lang, width: Number(width) });
        const free = lang === 'zh' ? /^[\d.]+ K?B · 剩余 12\.00 KB$/ : /^[\d.]+ K?B · 12\.00 KB free$/;
        await expectText(page, '#disk-db', free);
        await expectText(page, '#disk-downloads', lang === 'zh' ? /^[\d.]+ KB · 剩余 [\d.]+ [MGT]B$/ : /^[\d.]+ KB · [\d.]+ [MGT]B free$/);
        await shoot(page, `disk-dashboard-${lang}-${width}`);
        await showTab(page, 'regions');
        await expectText(page, `${row('germany-latest')} .space.maybe`, lang === 'zh'
          ? '⚠️ 数据库可能放不下：约需 17.58 KB，剩余 12.00 KB'
          : '⚠️ The database may not fit: about 17.58 KB needed, 12.00 KB free');
        await expectText(page, `${row('large')} .space.no`, lang === 'zh'
          ? '❌ 磁盘空间不足以容纳数据库：约需 46.88 KB，剩余 12.00 KB'
          : '❌ Not enough disk space for the database: about 46.88 KB needed, 12.00 KB free');
        await shoot(page, `disk-warning-${lang}-${width}`);
        await page.click(`${row('germany-latest')} [data-action=activate]`);
        assert.deepEqual(await question(page), lang === 'zh'
          ? { message: '仍要激活 Germany 吗？', detail: '⚠️ 数据库可能放不下：约需 17.58 KB，剩余 12.00 KB', choice: null, warning: null, ok: '仍然激活', cancel: '取消' }
          : { message: 'Activate Germany anyway?', detail: '⚠️ The database may not fit: about 17.58 KB needed, 12.00 KB free', choice: null, warning: null, ok: 'Activate anyway', cancel: 'Cancel' });
        await shoot(page, `disk-confirm-activation-${lang}-${width}`);
        await answer(page, 'cancel');
        assert.equal(apiRequests(page, (r) => r.path.endsWith('/activate')).length, 0);
        await page.context().close();
      }
    }

    // Refused by the service, which says why; nothing asked before.
    const page = await openConsole(browser, stack, { lang: 'en' });
    await showTab(page, 'regions');
    await page.locator(`${row('large')} [data-action=activate]`).click();
    await waitFor('the alert', () => page.dialogs.length === 1);
    assert.deepEqual(page.dialogs[0], { type: 'alert', message: `Error: not enough disk space in ${stack.db}: about 46.88 KB needed, 12.00 KB free` });
    assert.ok(!(await page.locator('#ask').isVisible()));

    // Confirmed: activated.
    const activation = nextRequest(page, (r) => r.method === 'POST' && r.path === 'regions/germany-latest/activate');
    await page.click(`${row('germany-latest')} [data-action=activate]`);
    await answer(page, 'ok');
    await activation;
    await expectText(page, `${row('germany-latest')} .badge`, '✅ Active');
    assert.equal(await page.locator(`${row('germany-latest')} .space`).count(), 0);
    await page.context().close();
  }));

  test('removal offers to delete the file, and says why one must stay', () => withStack({}, async (stack) => {
    const X = stack.peer.extractBase;
    await addRegion(stack, 'andorra', '安道尔', 'custom/andorra.osm.pbf');
    await addRegion(stack, 'germany-latest', '德国', 'europe/germany-latest.osm.pbf');
    await addRegion(stack, 'de-old', '德国旧', 'europe/germany-240101.osm.pbf');
    const plain = (await apiCall(stack, 'POST', 'downloads', { url: X + 'files/complete.bin' })).body.gid;
    const regions = await waitForRegions(stack, 'all downloaded', (list) => list.filter((r) => r.status === 'downloaded').length === 3);
    const old = regions.find((r) => r.id === 'de-old').download_gid;
    const onDisk = (file) => { try { statSync(path.join(stack.downloads, file)); return true; } catch { return false; } };
    await waitFor('the plain download', () => onDisk('complete.bin') && !onDisk('complete.bin.aria2'));

    for (const lang of ['zh', 'en']) {
      for (const width of sizes) {
        const page = await openConsole(browser, stack, { lang, width: Number(width) });
        await showTab(page, 'regions');
        await page.click(`${row('andorra')} [data-action=remove]`);
        assert.deepEqual(await question(page), lang === 'zh'
          ? { message: '确定移除此区域？这不会删除已下载的数据。', detail: null, choice: '同时删除下载的文件 andorra.osm.pbf 及其控制文件', warning: null, ok: '移除', cancel: '取消' }
          : { message: 'Remove this region? This will not delete downloaded data.', detail: null, choice: 'Also delete the downloaded file andorra.osm.pbf and its control file', warning: null, ok: 'Remove', cancel: 'Cancel' });
        await page.check('#ask-delete-file');
        const ticked = await question(page);
        assert.equal(ticked.warning, lang === 'zh' ? '文件将从磁盘删除，无法撤销。' : 'The file is deleted from the disk. This cannot be undone.');
        assert.equal(ticked.ok, lang === 'zh' ? '移除并删除文件' : 'Remove and delete file');
        await shoot(page, `disk-confirm-removal-${lang}-${width}`);
        await answer(page, 'cancel');
        await page.context().close();
      }
    }
    const page = await openConsole(browser, stack);
    await showTab(page, 'regions');
    assert.equal(apiRequests(page, (r) => r.method === 'DELETE').length, 0);

    // With the box ticked the file goes; without it, it stays.
    let removal = nextRequest(page, (r) => r.method === 'DELETE');
    await page.click(`${row('andorra')} [data-action=remove]`);
    await answer(page, 'ok', { deleteFile: true });
    assert.deepEqual((await removal).postDataJSON(), { region_id: 'andorra', delete_file: true });
    await page.locator(row('andorra')).waitFor({ state: 'detached' });
    assert.ok(!onDisk('andorra.osm.pbf'));
    removal = nextRequest(page, (r) => r.method === 'DELETE');
    await page.click(`${row('germany-latest')} [data-action=remove]`);
    await answer(page, 'ok');
    assert.deepEqual((await removal).postDataJSON(), { region_id: 'germany-latest' });
    await page.locator(row('germany-latest')).waitFor({ state: 'detached' });
    assert.ok(onDisk('germany-latest.osm.pbf'));

    // A finished download: its file with it when asked; a region's extract stays, and the alert says why.
    await showTab(page, 'downloads');
    removal = nextRequest(page, (r) => r.method === 'DELETE');
    await page.click(`${item(plain)} [data-action=remove]`);
    assert.equal((await question(page)).choice, '同时删除下载的文件 complete.bin 及其控制文件');
    await answer(page, 'ok', { deleteFile: true });
    assert.equal((await removal).url(), `${stack.url}v1/api/downloads/${plain}?delete_file=true`);
    await page.locator(item(plain)).waitFor({ state: 'detached' });
    assert.ok(!onDisk('complete.bin'));
    await page.click(`${item(old)} [data-action=remove]`);
    await answer(page, 'ok', { deleteFile: true });
    await waitFor('the alert', () => page.dialogs.length === 1);
    assert.deepEqual(page.dialogs[0], { type: 'alert', message: `Error: file ${path.join(stack.downloads, 'germany-240101.osm.pbf')} is also the extract of region de-old` });
    assert.ok(onDisk('germany-240101.osm.pbf'));
    await page.context().close();
  }));
});

// ---------------------------------------------------------------------------

describe('taking up a region', () => {
  // Andorra was served; Germany is activated and being taken up. Returns
  // what the loader's state file says of both.
  async function servedAndAsked(stack) {
    const X = stack.peer.extractBase;
    await apiCall(stack, 'POST', 'regions', { region_id: 'andorra', name: '安道尔', name_en: 'Andorra', planet_url: X + 'custom/andorra.osm.pbf' });
    await apiCall(stack, 'POST', 'regions', { region_id: 'germany-latest', name: '德国', name_en: 'Germany', planet_url: X + 'europe/germany-latest.osm.pbf' });
    await waitForRegions(stack, 'both downloaded', (list) => list.filter((r) => r.status === 'downloaded').length === 2);
    for (const id of ['andorra', 'germany-latest']) assert.equal((await apiCall(stack, 'POST', `regions/${id}/activate`)).status, 200);
    return {
      served: extractIdentity(stack, 'andorra', 'andorra.osm.pbf'),
      asked: extractIdentity(stack, 'germany-latest', 'germany-latest.osm.pbf'),
    };
  }

  const now = () => Math.floor(Date.now() / 1000);
  const row = (id) => `#active-regions .region[data-region-id="${id}"]`;
  const buttons = (page, selector) => page.locator(`${selector} button`).evaluateAll((bs) => bs.map((b) => `${b.dataset.action}:${b.textContent}`));
  // Whether the element shows a rule below it.
  const ruled = (page, selector) => page.locator(selector).evaluate((e) => getComputedStyle(e).borderBottomStyle !== 'none');

  async function screenshots(page, name, lang, width) {
    mkdirSync(screenshotDir, { recursive: true });
    for (const tab of ['dashboard', 'regions', 'overpass']) {
      await showTab(page, tab);
      await page.screenshot({ path: path.join(screenshotDir, `${name}-${tab}-${lang}-${width}.png`), fullPage: true });
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `${name} ${tab} at ${width} is wider than the window`);
    }
  }

  test('formatDuration: the two largest units, the smaller left out when 0', () => withStack({ aria2: false }, async (stack) => {
    const page = await openConsole(browser, stack);
    // [seconds, Chinese, English]
    const cases = [
      [0, '0秒', '0 s'], [-5, '0秒', '0 s'], [undefined, '0秒', '0 s'], [59.9, '59秒', '59 s'],
      [60, '1分', '1 min'], [725, '12分5秒', '12 min 5 s'], [3600, '1小时', '1 h'], [3659, '1小时', '1 h'],
      [3725, '1小时2分', '1 h 2 min'], [90061, '1天1小时', '1 d 1 h'], [172800, '2天', '2 d'],
    ];
    for (const [lang, column] of [['zh', 1], ['en', 2]]) {
      const shown = await page.evaluate(([l, values]) => {
        currentLang = l;
        return values.map((v) => formatDuration(v));
      }, [lang, cases.map((c) => c[0])]);
      assert.deepEqual(shown, cases.map((c) => c[column]), lang);
    }
    await page.context().close();
  }));

  test('an import in progress: stage, progress, elapsed and time left, the served region by name', () => withStack({}, async (stack) => {
    const { served, asked } = await servedAndAsked(stack);
    const page = await openConsole(browser, stack, { clock: true });

    // Without the state file the rows are hidden and the cards end as before.
    await expectText(page, '#overpass-status', '运行中');
    for (const id of ['overpass-serving-item', 'overpass-import', 'api-serving-item', 'api-import']) {
      assert.equal(await page.locator('#' + id).isHidden(), true, id);
    }
    assert.equal(await ruled(page, '#overpass-db-size >> xpath=..'), false);
    assert.equal(await ruled(page, '#api-status >> xpath=..'), false);
    assert.equal(await page.locator('.region .serving').count(), 0);

    // 40% read after 62 minutes: 93 minutes left (the service's clock runs on by a second or two).
    writeLoaderState(stack, {
      phase: 'importing', since: now() - 3720, asked, served, bytes_read: 400000, bytes_total: 1000000,
      data_timestamp: '2024-06-12T21:21:02Z',
    });
    await page.clock.runFor(10000);
    // [the dashboard's Overpass card, the Overpass panel]
    for (const prefix of ['overpass', 'api']) {
      await expectText(page, `#${prefix}-serving`, '安道尔');
      await expectText(page, `#${prefix}-import .meta`, '40% • 已用时 1小时2分 • 剩余 1小时33分');
      assert.equal(await page.textContent(`#${prefix}-import .label`), '区域导入');
      assert.equal(await page.textContent(`#${prefix}-import .import-region`), '德国');
      assert.equal(await page.textContent(`#${prefix}-import .stage`), '⏳ 导入中');
      assert.match(await classOf(page, `#${prefix}-import .stage`), /\borange\b/);
      assert.equal(await page.locator(`#${prefix}-import .progress > div`).evaluate((e) => e.style.width), '40%');
      assert.equal(await page.locator(`#${prefix}-import .import-error, #${prefix}-import .still-serving`).count(), 0);
    }
    await expectText(page, '#overpass-status', '数据预处理中 40%');
    await expectText(page, '#api-status', '数据预处理中 40%');
    // The import is the panel card's last row now; the status row above it gets its rule back.
    assert.equal(await ruled(page, '#api-status >> xpath=..'), true);
    assert.equal(await ruled(page, '#api-import'), false);

    // The region cards: the served one marked; the one importing has no retry.
    await showTab(page, 'regions');
    await expectText(page, `${row('andorra')} .serving`, '📡 服务中');
    assert.equal(await page.locator(`${row('germany-latest')} .serving, ${row('germany-latest')} .import-error`).count(), 0);
    assert.deepEqual(await buttons(page, row('germany-latest')), ['remove:移除']);
    assert.deepEqual(await buttons(page, row('andorra')), ['activate:⚡ 激活', 'remove:移除']);

    // The new database moves in: 100%, no time left.
    writeLoaderState(stack, { phase: 'swapping', since: now() - 5, asked, served, bytes_read: 1000000, bytes_total: 1000000 });
    await page.clock.runFor(10000);
    await expectText(page, '#overpass-import .stage', '🔄 切换中');
    assert.match(await page.textContent('#overpass-import .meta'), /^100% • 已用时 \d+秒$/);
    assert.match(await classOf(page, '#overpass-import .stage'), /\bpurple\b/);

    // Germany is served: the import rows go, the mark moves.
    writeLoaderState(stack, { phase: 'serving', since: now(), asked, served: asked });
    await page.clock.runFor(10000);
    await expectText(page, `${row('germany-latest')} .serving`, '📡 服务中');
    assert.equal(await page.locator(`${row('andorra')} .serving`).count(), 0);
    await expectText(page, '#overpass-serving', '德国');
    assert.equal(await page.locator('#overpass-import').isHidden(), true);
    assert.equal(await page.locator('#api-import').isHidden(), true);

    // A region the list does not know is named by its ID; a removed file hides the rows again.
    writeLoaderState(stack, { phase: 'serving', since: now(), asked, served: { ...asked, region: 'elsewhere' } });
    await page.clock.runFor(10000);
    await expectText(page, '#overpass-serving', 'elsewhere');
    removeLoaderState(stack);
    await page.clock.runFor(10000);
    await page.locator('#overpass-serving-item').waitFor({ state: 'hidden' });
    assert.equal(await page.locator('#api-serving-item').isHidden(), true);
    await page.context().close();

    // Both languages at both widths.
    for (const width of [1280, 390]) {
      for (const [lang, meta, stage, servingMark] of [
        ['zh', '40% • 已用时 1小时2分 • 剩余 1小时33分', '⏳ 导入中', '📡 服务中'],
        ['en', '40% • 1 h 2 min elapsed • 1 h 33 min left', '⏳ Importing', '📡 Serving'],
      ]) {
        writeLoaderState(stack, {
          phase: 'importing', since: now() - 3720, asked, served, bytes_read: 400000, bytes_total: 1000000,
        });
        const shown = await openConsole(browser, stack, { lang, width });
        await expectText(shown, '#overpass-import .meta', meta);
        await expectText(shown, '#api-import .stage', stage);
        await expectText(shown, `${row('andorra')} .serving`, servingMark);
        await screenshots(shown, 'takeup-importing', lang, width);
        await shown.context().close();
      }
    }
  }));

  test('an import the loader has not told of for over a minute is not shown as running', () => withStack({}, async (stack) => {
    const { served, asked } = await servedAndAsked(stack);
    const writtenAt = now() - 120;
    writeLoaderState(stack, {
      phase: 'importing', since: writtenAt - 600, asked, served, bytes_read: 400000, bytes_total: 1000000,
    }, { writtenAt });
    const reported = new Date(writtenAt * 1000).toISOString().replace('.000Z', 'Z');
    assert.equal((await apiGet(stack, 'status')).body.overpass.loader_silent_since, reported);
    for (const [lang, status, note] of [
      ['zh', '运行中', (time) => `⚠️ Overpass 端自 ${time} 起未再报告状态，其容器可能已停止`],
      ['en', 'Running', (time) => `⚠️ The Overpass side has not reported since ${time}; its container may be down`],
    ]) {
      const page = await openConsole(browser, stack, { lang });
      const time = await page.evaluate((text) => localTime(text), reported);
      for (const prefix of ['overpass', 'api']) {
        await expectText(page, `#${prefix}-import .loader-silent`, note(time));
        assert.equal(await page.locator(`#${prefix}-import .progress, #${prefix}-import .stage`).count(), 0);
        await expectText(page, `#${prefix}-serving`, '安道尔');
      }
      await expectText(page, '#overpass-status', status);
      await page.context().close();
    }

    // Written again: the import shows as running.
    writeLoaderState(stack, { phase: 'importing', since: now() - 60, asked, served, bytes_read: 400000, bytes_total: 1000000 });
    const page = await openConsole(browser, stack);
    await expectText(page, '#overpass-import .stage', '⏳ 导入中');
    assert.equal(await page.locator('#overpass-import .loader-silent').count(), 0);
    await page.context().close();
  }));

  test('a failed import: its reason, the previous region still answering, a retry', () => withStack({}, async (stack) => {
    const { served, asked } = await servedAndAsked(stack);
    // Markup and replacement patterns in the reason stay text.
    const reason = 'osmium: invalid BlobHeader size <img src=x onerror="window.pwned=4"> $& $1';
    writeLoaderState(stack, { phase: 'failed', since: now(), asked, served, bytes_read: 1200, bytes_total: 3000, error: reason });
    const page = await openConsole(browser, stack, { clock: true });

    for (const prefix of ['overpass', 'api']) {
      await expectText(page, `#${prefix}-import .import-error`, '原因：' + reason);
      assert.equal(await page.textContent(`#${prefix}-import .stage`), '❌ 导入失败');
      assert.match(await classOf(page, `#${prefix}-import .stage`), /\bred\b/);
      assert.equal(await page.textContent(`#${prefix}-import .import-region`), '德国');
      assert.equal(await page.textContent(`#${prefix}-import .still-serving`), '✅ 上一个区域 安道尔 仍在提供查询');
      assert.equal(await page.locator(`#${prefix}-import .progress, #${prefix}-import .meta`).count(), 0);
    }
    // The old database still answers: the server runs.
    await expectText(page, '#overpass-status', '运行中');

    await showTab(page, 'regions');
    await expectText(page, `${row('germany-latest')} .import-error`, '导入失败：' + reason);
    assert.deepEqual(await buttons(page, row('germany-latest')), ['activate:⚡ 重试', 'remove:移除']);
    assert.equal(await page.textContent(`${row('germany-latest')} .badge`), '✅ 已激活');
    assert.equal(await page.textContent(`${row('andorra')} .serving`), '📡 服务中');
    assert.equal(await page.locator(`${row('andorra')} .import-error`).count(), 0);
    // The country card offers the retry too.
    await page.click('.continent[data-continent-id="europe"] .open');
    await expectText(page, '.country[data-region-id="germany-latest"] button', '⚡ 重试');
    await page.click('#back-button');

    // The switch redraws them at once in English (read without waiting: no refresh in between).
    await page.click('#lang-switch');
    assert.deepEqual(await Promise.all(['#overpass-import .import-error', `${row('germany-latest')} .import-error`,
      '#api-import .still-serving', '#api-import .stage', '#overpass-import .label', `${row('germany-latest')} [data-action=activate]`,
    ].map((selector) => page.textContent(selector))), [
      'Reason: ' + reason, 'Import failed: ' + reason, '✅ The previous region, 安道尔, still answers queries',
      '❌ Import failed', 'Region Import', '⚡ Retry',
    ]);
    assert.equal(await page.locator('img').count(), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);

    // The retry activates the region again; the loader starts over and the failure goes.
    const retry = nextRequest(page, (r) => r.method === 'POST' && r.path === 'regions/germany-latest/activate');
    await page.click(`${row('germany-latest')} [data-action=activate]`);
    assert.equal((await (await retry).response()).status(), 200);
    writeLoaderState(stack, { phase: 'importing', since: now(), asked, served, bytes_read: 0, bytes_total: 3000 });
    await page.clock.runFor(10000);
    await expectText(page, '#overpass-import .stage', '⏳ Importing');
    await expectText(page, `${row('germany-latest')}`, /^德国✅ Active/);
    assert.equal(await page.locator(`${row('germany-latest')} .import-error`).count(), 0);
    assert.deepEqual(await buttons(page, row('germany-latest')), ['remove:Remove']);
    // Nothing read yet: no time left to tell.
    assert.match(await page.textContent('#overpass-import .meta'), /^0% • \d+ s elapsed$/);

    // A failed import of the region served (a newer extract of it): the
    // service would refuse its activation, so no retry is offered.
    writeLoaderState(stack, { phase: 'failed', since: now(), asked, served: asked, error: 'killed' });
    await page.clock.runFor(10000);
    await expectText(page, `${row('germany-latest')} .import-error`, 'Import failed: killed');
    await expectText(page, '#api-import .still-serving', '✅ The previous data of 德国 still answers queries');
    assert.equal(await page.textContent(`${row('germany-latest')} .serving`), '📡 Serving');
    assert.deepEqual(await buttons(page, row('germany-latest')), ['remove:Remove']);
    assert.equal((await apiCall(stack, 'POST', 'regions/germany-latest/activate')).status, 400);
    await page.context().close();

    // Both languages at both widths.
    writeLoaderState(stack, { phase: 'failed', since: now(), asked, served, bytes_read: 1200, bytes_total: 3000, error: 'osmium: invalid BlobHeader size' });
    for (const width of [1280, 390]) {
      for (const [lang, reason, error] of [
        ['zh', '原因：osmium: invalid BlobHeader size', '导入失败：osmium: invalid BlobHeader size'],
        ['en', 'Reason: osmium: invalid BlobHeader size', 'Import failed: osmium: invalid BlobHeader size'],
      ]) {
        const shown = await openConsole(browser, stack, { lang, width });
        await expectText(shown, '#overpass-import .import-error', reason);
        await expectText(shown, `${row('germany-latest')} .import-error`, error);
        await screenshots(shown, 'takeup-failed', lang, width);
        await shown.context().close();
      }
    }
  }));
});

describe('updates of the served region', () => {
  const now = () => Math.floor(Date.now() / 1000);
  // The loader's view of Andorra's updates: two days behind upstream unless "changes" says otherwise.
  function following(stack, changes) {
    const served = extractIdentity(stack, 'andorra', 'andorra.osm.pbf');
    writeLoaderState(stack, {
      phase: 'serving', since: now(), asked: served, served, areas_timestamp: '2026-12-16T20:21:02Z',
      replication: {
        base_url: stack.peer.extractBase + 'europe/andorra-updates/', sequence: 4001, timestamp: '2026-12-16T20:21:02Z',
        upstream_sequence: 4003, upstream_timestamp: '2026-12-18T20:21:02Z', state: 'ok', error: '',
        last_applied: Date.parse('2026-12-17T08:00:00Z') / 1000, next_check: Date.parse('2026-12-17T09:00:00Z') / 1000,
        ...changes,
      },
    });
  }

  test('how far behind, when they moved and next look, why they stopped', () => withStack({}, async (stack) => {
    const X = stack.peer.extractBase;
    await apiCall(stack, 'POST', 'regions', { region_id: 'andorra', name: '安道尔', name_en: 'Andorra', planet_url: X + 'custom/andorra.osm.pbf' });
    await waitForRegions(stack, 'downloaded', (list) => list.some((r) => r.status === 'downloaded'));
    const page = await openConsole(browser, stack, { clock: true });
    // No updates directory followed: the rows stay hidden.
    await expectText(page, '#overpass-status', '运行中');
    assert.equal(await page.locator('#overpass-updates').isHidden(), true);
    assert.equal(await page.locator('#api-updates').isHidden(), true);
    assert.equal(await page.locator('#api-areas-item').isHidden(), true);

    following(stack, {});
    await page.clock.runFor(10000);
    for (const prefix of ['overpass', 'api']) {
      await expectText(page, `#${prefix}-updates .stage`, '⏳ 落后 2 个更新（2天）');
      assert.match(await classOf(page, `#${prefix}-updates .stage`), /\borange\b/);
      assert.match(await page.textContent(`#${prefix}-updates .meta`), /^更新序号 4001 • 上次更新于 .+ • 下次检查于 .+$/);
    }
    // The areas' own timestamp, on the Overpass panel.
    assert.match(await page.textContent('#api-areas'), /^2026-12-16T20:21:02Z/);
    following(stack, { sequence: 4003, timestamp: '2026-12-18T20:21:02Z' });
    await page.clock.runFor(10000);
    await expectText(page, '#overpass-updates .stage', '✅ 已是最新');
    assert.match(await classOf(page, '#overpass-updates .stage'), /\bgreen\b/);
    following(stack, { state: 'retrying', error: 'change 4002 is not a whole gzip file' });
    await page.clock.runFor(10000);
    await expectText(page, '#overpass-updates .stage', '🔁 重试中');
    // Stopped: the reason as text, the way on, no next look.
    const reason = 'the updates directory went back from change 4001 to 12 <b>x</b>';
    following(stack, { state: 'stopped', error: reason, next_check: 0 });
    await page.clock.runFor(10000);
    await expectText(page, '#api-updates .import-error', '原因：' + reason);
    assert.equal(await page.textContent('#api-updates .stage'), '⛔ 已停止');
    assert.doesNotMatch(await page.textContent('#api-updates'), /下次检查/);
    assert.match(await page.textContent('#api-updates'), /重新导入该区域即可获得较新的数据/);
    assert.equal(await page.locator('#api-updates b').count(), 0);

    // The way on: the served extract downloaded again, verified, and the region activated
    // again, while its current data keeps being served.
    await showTab(page, 'overpass');
    await page.click('#api-updates [data-action=reimport]');
    const asked = await question(page);
    assert.equal(asked.message, '重新下载并导入 安道尔 吗？导入完成前，当前数据仍提供查询。');
    assert.equal(asked.ok, '重新导入');
    const sent = nextRequest(page, (r) => r.method === 'POST' && r.path === 'regions/andorra/reimport');
    await answer(page, 'ok');
    await sent;
    const [region] = await waitForRegions(stack, 'the region activated again', (list) => list[0]?.status === 'active');
    assert.equal(region.reimport, undefined);
    assert.equal(region.serving, true);
    const again = await apiCall(stack, 'POST', 'regions/andorra/reimport');
    assert.equal(again.status, 200);
    assert.deepEqual(again.body, { region_id: 'andorra', status: 'downloading' });
    // Done before the pages below: it replaces the extract, and a loader
    // state written for them while it ran would name the file replaced.
    await waitForRegions(stack, 'the region activated once more', (list) => list[0]?.status === 'active');
    await page.context().close();

    mkdirSync(screenshotDir, { recursive: true });
    for (const width of [1280, 390]) {
      for (const [lang, stage, stopped] of [
        ['zh', '⏳ 落后 2 个更新（2天）', '⛔ 已停止'],
        ['en', '⏳ 2 changes behind (2 d)', '⛔ Stopped'],
      ]) {
        following(stack, {});
        let shown = await openConsole(browser, stack, { lang, width });
        await expectText(shown, '#overpass-updates .stage', stage);
        await shown.screenshot({ path: path.join(screenshotDir, `updates-behind-${lang}-${width}.png`), fullPage: true });
        assert.ok(await shown.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
        await shown.context().close();
        following(stack, { state: 'stopped', error: 'change 4002 is not in the updates directory; the server no longer has it', next_check: 0 });
        shown = await openConsole(browser, stack, { lang, width });
        await showTab(shown, 'overpass');
        await expectText(shown, '#api-updates .stage', stopped);
        await shown.screenshot({ path: path.join(screenshotDir, `updates-stopped-${lang}-${width}.png`), fullPage: true });
        assert.ok(await shown.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
        await shown.context().close();
      }
    }
  }));
});

// ---------------------------------------------------------------------------

describe('login', () => {
  // A colon, a blank and non-ASCII: all of the password counts.
  const login = { user: 'admin', password: 'pa:ss w\u00f6rd' };
  const challenge = 'Basic realm="MapKeeper", charset="UTF-8"';

  function assertNoPasswordLogged(stack) {
    const log = readFileSync(stack.logPath, 'utf8');
    for (const part of ['pa:ss', 'w\u00f6rd']) assert.ok(!log.includes(part), log);
  }

  test('with the login the page loads, its panels fill and its writes pass', () => withStack({ login, dbFiles: { 'nodes.map': 'x' } }, async (stack) => {
    const page = await openConsole(browser, stack);
    await expectText(page, '#api-health', '✅ 正常');
    await expectText(page, '#overpass-status', '运行中');
    await expectText(page, '#downloader-connection', '已连接');
    await showTab(page, 'regions');
    await page.locator('.continent').nth(7).waitFor();
    const added = nextRequest(page, (r) => r.method === 'POST' && r.path === 'regions');
    await page.click('.continent[data-continent-id="antarctica"] .open');
    assert.equal((await (await added).response()).status(), 200);
    await waitForRegions(stack, 'Antarctica added', (list) => list.some((r) => r.id === 'antarctica'));

    // Every request the page sent was let through.
    const statuses = await Promise.all(apiRequests(page).map(async (r) => (await r.request.response())?.status()));
    assert.ok(statuses.length >= 7, `${statuses.length} requests`);
    assert.deepEqual(statuses.filter((status) => status !== 200), []);
    assertNoPasswordLogged(stack);
    await page.context().close();
  }));

  test('without the right login the page is refused and sends nothing', () => withStack({ login, aria2: false }, async (stack) => {
    for (const httpCredentials of [undefined, { username: 'admin', password: 'pa:ss' }]) {
      const context = await browser.newContext({ httpCredentials });
      const page = await context.newPage();
      const requests = [];
      page.on('request', (request) => requests.push(request.url()));
      const challenged = page.waitForResponse(stack.url);
      const { loaded, error } = await page.goto(stack.url).then((r) => ({ loaded: r }), (e) => ({ error: e }));
      const response = await challenged;
      assert.equal(response.status(), 401);
      assert.equal(response.headers()['www-authenticate'], challenge);
      if (httpCredentials) {
        // Tried once and refused again: the browser shows the refusal.
        assert.equal(loaded?.status(), 401, String(error));
        assert.equal(await page.textContent('body'), 'Authentication required\n');
      } else {
        // Headless, the browser has nobody to ask.
        assert.match(String(error), /ERR_INVALID_AUTH_CREDENTIALS/);
      }
      assert.ok(requests.every((url) => url === stack.url), requests.join('\n'));
      await context.close();
    }
    const health = await fetch(stack.url + 'healthz');
    assert.equal(health.status, 200);
    assert.equal(await health.text(), 'ok');
    assert.match(readFileSync(stack.logPath, 'utf8'), /Login failed from 127\.0\.0\.1 as "admin"\n/);
    assertNoPasswordLogged(stack);
  }));
});

// ---------------------------------------------------------------------------

test('values from replies are shown as text, never as markup', () => withStack({
  dataTimestamp: '<img src=x onerror="window.pwned=1">',
  dbFiles: { 'update.log': 'ok\n<img src=x onerror="window.pwned=2">\n' },
}, async (stack) => {
  const page = await openConsole(browser, stack);
  await expectText(page, '#api-freshness', '<img src=x onerror="window.pwned=1">');
  await expectText(page, '#logs', /^ok\n<img src=x onerror="window\.pwned=2">/);
  await expectText(page, '#overpass-timestamp', '<img src=x onerror="window.pwned=1">');
  await showTab(page, 'regions');
  await fillAndAddCustom(page, '<img src=x onerror="window.pwned=3">', stack.peer.extractBase + 'custom/andorra.osm.pbf');
  await page.locator('#active-regions .region').waitFor();
  assert.equal(await page.textContent('#active-regions .region .name'), '<img src=x onerror="window.pwned=3">');
  // The identifier rides on the buttons as data.
  assert.equal(await page.getAttribute('#active-regions .region [data-action=remove]', 'data-region-id'), '<img-src=x-onerror="window.pwned=3">');
  assert.equal(await page.locator('img').count(), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.equal(await page.locator('[onclick], [onerror]').count(), 0);
  await page.context().close();
}));

// ---------------------------------------------------------------------------

test('layout: one column up to 768 pixels; screenshots of every panel', () => withStack({}, async (stack) => {
  const X = stack.peer.extractBase;
  await apiCall(stack, 'POST', 'downloads', { url: X + 'files/complete.bin' });
  await apiCall(stack, 'POST', 'downloads', { url: X + 'files/held-1.bin' });
  const paused = (await apiCall(stack, 'POST', 'downloads', { url: X + 'files/held-2.bin' })).body.gid;
  await apiCall(stack, 'POST', `downloads/${paused}/pause`);
  // One region of each state: active, downloading, failed.
  for (const [id, name] of [['germany-latest', '德国'], ['bosnia-herzegovina-latest', '波黑'], ['us-northeast-latest', '美国东北部']]) {
    await apiCall(stack, 'POST', 'regions', { region_id: id, name, planet_url: `${X}europe/${id}.osm.pbf` });
  }
  await waitForRegions(stack, 'the regions to settle', (list) => list.filter((r) => r.status !== 'downloading').length === 2);
  await apiCall(stack, 'POST', 'regions/germany-latest/activate');
  mkdirSync(screenshotDir, { recursive: true });

  for (const width of [1280, 390]) {
    for (const lang of ['zh', 'en']) {
      const page = await openConsole(browser, stack, { lang, width, height: 900 });
      await page.locator('.continent').nth(7).waitFor({ state: 'attached' });
      await page.locator('#downloads-active .download').first().waitFor({ state: 'attached' });
      for (const tab of ['dashboard', 'regions', 'downloads', 'overpass']) {
        await showTab(page, tab);
        await page.screenshot({ path: path.join(screenshotDir, `${tab}-${lang}-${width}.png`), fullPage: true });

        // Left edges of the cards and tiles of each visible grid.
        const columns = await page.evaluate(() => [...document.querySelectorAll('.panel.active .grid, .panel.active .tiles')]
          .filter((g) => g.offsetParent !== null)
          .map((g) => new Set([...g.children].map((c) => Math.round(c.getBoundingClientRect().left))).size));
        if (width <= 768) assert.ok(columns.every((n) => n === 1), `${tab} at ${width}: ${columns}`);
        else if (tab === 'dashboard') assert.deepEqual(columns, [3]);
        assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `${tab} at ${width} is wider than the window`);
      }
      await showTab(page, 'regions');
      await page.click('.continent[data-continent-id=europe] .open');
      await page.locator('#country-grid .country').nth(4).waitFor();
      await page.screenshot({ path: path.join(screenshotDir, `countries-${lang}-${width}.png`), fullPage: true });
      assert.equal(await page.locator('#tabs').evaluate((e) => getComputedStyle(e).overflowX), width <= 768 ? 'auto' : 'visible');
      await page.context().close();
    }
  }
}));
