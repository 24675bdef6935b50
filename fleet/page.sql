-- The fleet at a glance: vulfix.page() makes one self-contained HTML page from the store's views
-- (fleet/schema.sql, loaded first): the feeds by state (in step, behind, out of step, needing a
-- snapshot, stale), the conflicts (one machine claimed by several), the live matches per rule
-- across hosts, when the matches live now came, by the hour, as a plot, the latest change
-- records (vulfix.recent_changes: host, path, reason, who made it, when) and the changes by the
-- hour over the window they are kept for, as a plot. The page has its style inline and no
-- script at all (its policy forbids any), so that nothing a host sent can run in a reader's
-- browser; every figure carries data-figure="NAME" (feeds, in_step, behind, out_of_step,
-- needs_snapshot, stale, conflicts, files, plotted, changes, changes_shown, changes_plotted)
-- or, per rule, data-rule-files and data-rule-hosts (the rule text's SHA-256), each change row
-- data-change, each bar of changes data-changes-hour (its hour, UTC) and data-changes (its
-- count), for a reader or a test to check against the views.
--
--   psql -At -d vulfix -c 'SELECT vulfix.page()' > fleet.html       (as vulfix_read)
--
-- Run again, this file replaces the page's functions; it changes no table.

CREATE OR REPLACE FUNCTION vulfix.html(plain text) RETURNS text
LANGUAGE sql IMMUTABLE SET search_path = vulfix, pg_temp AS $$
  SELECT replace(replace(replace(replace(replace(coalesce(plain, ''), '&', '&amp;'),
                 '<', '&lt;'), '>', '&gt;'), '"', '&quot;'), '''', '&#39;')
$$;

-- The live matches of each feed's current run, by rule: the rule text's digest (a toolong's as
-- the host sent it), the start of its first line for a title, how many hosts and files.
CREATE OR REPLACE VIEW vulfix.rules_across AS
SELECT coalesce(m.rule_sha256, encode(sha256(m.rule_bytes), 'hex')) AS rule_sha256,
       min(CASE WHEN m.rule IS NOT NULL THEN left(split_part(m.rule, E'\n', 1), 80) END)
         AS title,
       count(DISTINCT m.feed) AS hosts, count(*) AS files
  FROM vulfix.matches AS m
 GROUP BY 1;

-- Who made a change, as a change record's "process" names it: the user it wrote as (its uid
-- where no name came), the user it logged in as where it came of a login, its pid and program;
-- or why it could not be named. NULL where the record names no one (inotify cannot tell).
CREATE OR REPLACE FUNCTION vulfix.writer(process jsonb) RETURNS text
LANGUAGE sql IMMUTABLE SET search_path = vulfix, pg_temp AS $$
  SELECT CASE
           WHEN jsonb_typeof(process) IS DISTINCT FROM 'object' THEN NULL
           WHEN process ->> 'known' = 'false'
           THEN 'unknown (' || coalesce(process ->> 'reason', 'no reason') || ')'
                || coalesce(', pid ' || (process ->> 'pid'), '')
           ELSE coalesce(process ->> 'user', 'uid ' || (process ->> 'uid'), 'no user')
                || coalesce(' (login ' || coalesce(process ->> 'login_user',
                                                    'uid ' || (process ->> 'login_uid')) || ')',
                            '')
                || coalesce(', pid ' || (process ->> 'pid'), '')
                || coalesce(', ' || (process ->> 'exe'), '')
         END
$$;

CREATE OR REPLACE FUNCTION vulfix.page() RETURNS text
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = vulfix, pg_temp AS $$
DECLARE
  out text;
  r record;
  n_max bigint;
  n_bars integer;
  x integer;
  h integer;
  first_hour timestamptz;
  plotted bigint := 0;
  step integer;
  last_hour timestamptz;
BEGIN
  out := '<!DOCTYPE html><html lang="en"><head><meta charset="utf-8">'
      || '<meta http-equiv="Content-Security-Policy" content="default-src ''none''; '
      || 'style-src ''unsafe-inline''">'
      || '<title>vulfix: the fleet</title><style>'
      || 'body{font-family:system-ui,sans-serif;margin:2em;color:#222}'
      || 'h1{font-size:1.5em}h2{font-size:1.2em;margin-top:2em}'
      || 'table{border-collapse:collapse;margin:.5em 0}'
      || 'td,th{border:1px solid #ccc;padding:.2em .6em;text-align:left}th{background:#f3f3f3}'
      || 'td.n{text-align:right}.in_step{color:#176b2c}.stale,.out_of_step,.needs_snapshot{color:#a11}'
      || '.behind{color:#8a5a00}svg rect{fill:#3b6ea8}'
      || '</style></head><body><h1>The fleet</h1><p>Written '
      || html(to_char(clock_timestamp() AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'))
      || '.</p>';

  -- The feeds by state, then each feed.
  out := out || '<table><tr><th>feeds</th><td class="n" data-figure="feeds">'
      || (SELECT count(*) FROM health) || '</td></tr>';
  FOR r IN SELECT s.state, (SELECT count(*) FROM health AS h WHERE h.state = s.state) AS n
             FROM (VALUES ('in_step'), ('behind'), ('out_of_step'), ('needs_snapshot'),
                          ('stale')) AS s (state) LOOP
    out := out || '<tr><th class="' || r.state || '">' || replace(r.state, '_', ' ')
        || '</th><td class="n" data-figure="' || r.state || '">' || r.n || '</td></tr>';
  END LOOP;
  out := out || '<tr><th>in conflict</th><td class="n" data-figure="conflicts">'
      || (SELECT count(DISTINCT (kind, machine)) FROM conflicts) || '</td></tr>'
      || '<tr><th>files matching</th><td class="n" data-figure="files">'
      || (SELECT count(*) FROM matches) || '</td></tr></table>';
  out := out || '<h2>Hosts</h2><table><tr><th>peer</th><th>host</th><th>watch</th>'
      || '<th>state</th><th>last record</th><th>last sync</th><th>ended</th></tr>';
  FOR r IN SELECT * FROM health ORDER BY state <> 'in_step', peer, watch, boot LOOP
    out := out || '<tr><td>' || html(r.peer) || '</td><td>' || html(r.hostname)
        || '</td><td>' || html(r.watch) || '</td><td class="' || html(r.state) || '">'
        || html(replace(r.state, '_', ' ')) || '</td><td>'
        || html(date_trunc('second', r.record_age)::text) || ' ago</td><td>'
        || coalesce(html(date_trunc('second', r.sync_age)::text) || ' ago', 'none')
        || '</td><td>' || html(coalesce(r.stop_reason, '')) || '</td></tr>';
  END LOOP;
  out := out || '</table>';

  out := out || '<h2>In conflict</h2><table><tr><th>what</th><th>machine</th><th>peer</th>'
      || '<th>watch</th><th>boot</th><th>host</th><th>last record</th></tr>';
  FOR r IN SELECT * FROM conflicts ORDER BY machine, kind, peer LOOP
    out := out || '<tr><td>' || html(r.kind) || '</td><td>' || html(r.machine) || '</td><td>'
        || html(r.peer) || '</td><td>' || html(r.watch) || '</td><td>' || html(r.boot)
        || '</td><td>' || html(r.hostname) || '</td><td>' || html(r.last_stored::text)
        || '</td></tr>';
  END LOOP;
  out := out || '</table>';

  out := out || '<h2>Matches by rule, across hosts</h2><table><tr><th>rule</th><th>hosts</th>'
      || '<th>files</th></tr>';
  FOR r IN SELECT * FROM rules_across ORDER BY files DESC, rule_sha256 LOOP
    out := out || '<tr><td title="' || html(r.rule_sha256) || '">'
        || html(coalesce(r.title, '(not UTF-8, sha256 ' || r.rule_sha256 || ')'))
        || '</td><td class="n" data-rule-hosts="' || html(r.rule_sha256) || '">' || r.hosts
        || '</td><td class="n" data-rule-files="' || html(r.rule_sha256) || '">' || r.files
        || '</td></tr>';
  END LOOP;
  out := out || '</table>';

  -- When the matches live now came (the time of the record that set each), by the hour, over
  -- the last 48 hours they span: a bar an hour.
  SELECT date_trunc('hour', max(time)) - interval '47 hours' INTO first_hour FROM matches;
  out := out || '<h2>When the live matches came, by the hour</h2>';
  IF first_hour IS NOT NULL THEN
    SELECT max(c) INTO n_max FROM (SELECT count(*) AS c FROM matches
                                    WHERE time >= first_hour
                                    GROUP BY date_trunc('hour', time)) AS b;
    n_bars := 48;
    out := out || '<svg xmlns="http://www.w3.org/2000/svg" width="' || (n_bars * 12 + 60)
        || '" height="160" role="img" aria-label="matches by hour">'
        || '<text x="0" y="12" font-size="10">' || n_max || '</text>'
        || '<line x1="40" y1="130" x2="' || (n_bars * 12 + 40) || '" y2="130" stroke="#888"/>';
    FOR r IN SELECT date_trunc('hour', time) AS hour, count(*) AS c FROM matches
              WHERE time >= first_hour GROUP BY 1 ORDER BY 1 LOOP
      x := 40 + 12 * (extract(epoch FROM r.hour - first_hour) / 3600)::integer;
      h := greatest(1, (120 * r.c / n_max)::integer);
      plotted := plotted + r.c;
      out := out || '<rect x="' || x || '" y="' || (130 - h) || '" width="10" height="' || h
          || '"><title>' || html(to_char(r.hour AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:00'))
          || ' UTC: ' || r.c || '</title></rect>';
    END LOOP;
    out := out || '<text x="40" y="148" font-size="10">'
        || html(to_char(first_hour AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:00')) || ' UTC</text>'
        || '</svg>';
  END IF;
  out := out || '<p>Plotted: <span data-figure="plotted">' || plotted || '</span> (of '
      || (SELECT count(*) FROM matches WHERE time IS NOT NULL) || ' with a time).</p>';

  -- The latest change records, each with who made it where the host could tell.
  out := out || '<h2>Recent changes</h2><p><span data-figure="changes">'
      || (SELECT count(*) FROM recent_changes) || '</span> kept, the latest '
      || '<span data-figure="changes_shown">'
      || (SELECT count(*) FROM (SELECT FROM recent_changes LIMIT 200) AS l)
      || '</span> here.</p><table><tr><th>time (UTC)</th><th>peer</th><th>host</th>'
      || '<th>path</th><th>reason</th><th>who</th></tr>';
  FOR r IN SELECT * FROM recent_changes
            ORDER BY time DESC, stored DESC, peer, path_base64 LIMIT 200 LOOP
    out := out || '<tr data-change><td>'
        || html(to_char(r.time AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.MS')) || '</td><td>'
        || html(r.peer) || '</td><td>' || html(r.hostname) || '</td><td>'
        || html(coalesce(r.path, '(not UTF-8, base64 ' || r.path_base64 || ')')) || '</td><td>'
        || html(r.reason || coalesce(' (' || r.found || ')', '')
                || coalesce(', from ' || r.old_path, '')) || '</td><td>'
        || html(coalesce(writer(r.process), '')) || '</td></tr>';
  END LOOP;
  out := out || '</table>';

  -- The changes by the hour of their time over the window they are kept for, ending now: a
  -- host's clock set wrong puts its changes outside, counted but not plotted, and moves no
  -- one else's.
  last_hour := date_trunc('hour', clock_timestamp());
  SELECT greatest(1, least(24 * 90, ceil(extract(epoch FROM value) / 3600)))::integer
    INTO n_bars FROM settings WHERE name = 'keep_changes';
  n_bars := coalesce(n_bars, 24 * 30);
  first_hour := last_hour - (n_bars - 1) * interval '1 hour';
  step := greatest(1, least(12, 720 / n_bars));
  plotted := 0;
  SELECT max(c) INTO n_max FROM (SELECT count(*) AS c FROM recent_changes
                                  WHERE time >= first_hour AND time < last_hour + interval '1 hour'
                                  GROUP BY date_trunc('hour', time)) AS b;
  out := out || '<h2>Changes by the hour, over the last ' || n_bars || ' hours</h2>'
      || '<svg xmlns="http://www.w3.org/2000/svg" width="' || (n_bars * step + 60)
      || '" height="160" role="img" aria-label="changes by hour">'
      || '<text x="0" y="12" font-size="10">' || coalesce(n_max, 0) || '</text>'
      || '<line x1="40" y1="130" x2="' || (n_bars * step + 40) || '" y2="130" stroke="#888"/>';
  FOR r IN SELECT date_trunc('hour', time) AS hour, count(*) AS c FROM recent_changes
            WHERE time >= first_hour AND time < last_hour + interval '1 hour'
            GROUP BY 1 ORDER BY 1 LOOP
    x := 40 + step * (extract(epoch FROM r.hour - first_hour) / 3600)::integer;
    h := greatest(1, (120 * r.c / n_max)::integer);
    plotted := plotted + r.c;
    out := out || '<rect x="' || x || '" y="' || (130 - h) || '" width="'
        || greatest(1, step - 2) || '" height="' || h || '" data-changes-hour="'
        || html(to_char(r.hour AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24')) || '" data-changes="'
        || r.c || '"><title>'
        || html(to_char(r.hour AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:00')) || ' UTC: ' || r.c
        || '</title></rect>';
  END LOOP;
  out := out || '<text x="40" y="148" font-size="10">'
      || html(to_char(first_hour AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:00')) || ' UTC</text>'
      || '<text x="' || (n_bars * step + 40) || '" y="148" font-size="10" text-anchor="end">'
      || html(to_char(last_hour AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:00')) || ' UTC</text>'
      || '</svg><p>Plotted: <span data-figure="changes_plotted">' || plotted || '</span> (of '
      || (SELECT count(*) FROM recent_changes) || ' kept; the rest have a time outside).</p>';
  RETURN out || '</body></html>';
END
$$;

REVOKE ALL ON FUNCTION vulfix.page(), vulfix.html(text), vulfix.writer(jsonb) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION vulfix.page() TO vulfix_read;
GRANT SELECT ON vulfix.rules_across TO vulfix_read;
