-- The fleet's store of every host's matches, fed by the collector's rsyslog
-- (rsyslog-vulfix-fleet.conf) with one call of vulfix.ingest(PEER, ENVELOPE) a record of
-- vulfix-scan's feed. PEER is the name in the certificate the collector authenticated the host's
-- connection by (the RELP input it came in on is that host's alone); ENVELOPE is what the host's
-- rsyslog sent: the record (the journal entry's MESSAGE) and the fields the journal itself set on
-- the entry, which no client can (machine and boot id, unit, uid, program).
--
--   vulfix.enrolled   each host the collector's authority issued a certificate to: its name (the
--                     peer), the machine id it is bound to, its RELP port
--   vulfix.feeds      one row a feed: a peer, a watch on it (its unit) and a boot of the host;
--                     its current run (instance, generation), its last start, sync and stop
--   vulfix.matches    one row a feed and path: the match in force
--   vulfix.withdrawn  the paths whose match was withdrawn, with the seq that withdrew it, kept
--                     only while a record before that seq may still come (a gap below it)
--   vulfix.seen       the ranges of seq applied in each feed's current run: a record repeated is
--                     dropped, a missing one is a gap (a row a record since the last sync)
--   vulfix.changes    what became of the live matches' files (the feed's change records), the
--                     latest of each feed, for as long as the settings keep them
--   vulfix.runs       the last runs of each feed before its current one
--   vulfix.rejected   every record that was not applied, and why (repeated ones aside)
--   vulfix.collector_log  what the collector's rsyslog said of its own faults
--   vulfix.settings   the intervals the views and the upkeep go by
--
-- The order of records is told by the records themselves: a run (instance) is newer than
-- another of its feed if its generation is higher (the generation counts up at each start on a
-- host), and within a run a record is newer than another if its seq is. A record of a run older
-- than the feed's current one, or one older than what a path holds, changes nothing and is kept
-- in vulfix.rejected as stale. Every rule a record is applied by is in vulfix.apply(), which any
-- path into the store (a batch loader too) calls. Run again, this file leaves what is there as it
-- is; a store of the layout before enrolment (vulfix.hosts) is dropped whole, its rows coming
-- back as each host's watch sends its matches again (a start, or SIGUSR2).

CREATE SCHEMA IF NOT EXISTS vulfix;

DO $$
BEGIN
  IF to_regclass('vulfix.hosts') IS NOT NULL THEN
    DROP SCHEMA vulfix CASCADE;
    CREATE SCHEMA vulfix;
  END IF;
  -- The roles: vulfix_ingest calls vulfix.ingest() and nothing else (rsyslog logs in as it;
  -- vulfix-fleet-setup gives it its password), vulfix_read reads the views (grant it to whoever
  -- watches the fleet).
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'vulfix_ingest') THEN
    CREATE ROLE vulfix_ingest NOLOGIN;
  END IF;
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'vulfix_read') THEN
    CREATE ROLE vulfix_read NOLOGIN;
  END IF;
END
$$;

CREATE TABLE IF NOT EXISTS vulfix.settings (
  name text PRIMARY KEY,
  value interval NOT NULL,
  about text NOT NULL
);
INSERT INTO vulfix.settings (name, value, about) VALUES
  ('sync_interval', '60 s', 'the watches'' --sync-interval: a feed with no sync for twice this is stale'),
  ('keep_rejected', '30 days', 'how long a row of vulfix.rejected is kept'),
  ('keep_gone', '30 days', 'how long a feed that sends nothing is kept, with its rows'),
  ('keep_changes', '30 days', 'how long a row of vulfix.changes is kept (and 10,000 a feed at most)'),
  ('upkeep_every', '1 min', 'how often a sync record runs vulfix.upkeep() at most')
ON CONFLICT (name) DO NOTHING;

CREATE TABLE IF NOT EXISTS vulfix.upkeep_done (
  only_row boolean PRIMARY KEY DEFAULT true CHECK (only_row),
  last timestamptz NOT NULL
);
INSERT INTO vulfix.upkeep_done (last) VALUES ('-infinity') ON CONFLICT DO NOTHING;

CREATE TABLE IF NOT EXISTS vulfix.enrolled (
  peer text PRIMARY KEY,                 -- the name in its certificate
  machine text NOT NULL,                 -- the machine id it is bound to
  port integer NOT NULL UNIQUE,          -- its RELP input on the collector, its alone
  enrolled timestamptz NOT NULL DEFAULT clock_timestamp()
);

CREATE TABLE IF NOT EXISTS vulfix.feeds (
  feed bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  peer text NOT NULL REFERENCES vulfix.enrolled ON DELETE CASCADE,
  watch text NOT NULL,                   -- the unit (the journal's _SYSTEMD_UNIT)
  boot text NOT NULL,                    -- the host's boot id (_BOOT_ID)
  machine text NOT NULL,                 -- the machine id (the peer's, as enrolled)
  hostname text,                         -- the journal's _HOSTNAME
  instance text NOT NULL,                -- the current run
  generation bigint NOT NULL,
  generation_from text,                  -- its start's: 'count' (the state directory's), 'clock'
  started timestamptz,                   -- its start record: when, the rules, the roots
  rules integer,
  rules_sha256 text,
  roots jsonb,
  snapshot boolean,
  floor_seq bigint NOT NULL DEFAULT 0,   -- its last snapshot's: a match or clear before it is old
  sync_seq bigint,                       -- its last sync, as the host sent it
  sync_time timestamptz,
  sync_live bigint,
  sync_sha256 text,
  sync_stored timestamptz,               -- when it came (the collector's clock)
  sync_agreed boolean,                   -- whether the rows held then were what it says
  stop_seq bigint,                       -- its stop record: the run ended, and why
  stop_time timestamptz,
  stop_reason text,
  stop_live bigint,
  continued text,                        -- the run its start continued, its rows kept
  snapshot_needed text,                  -- why its rows are not the whole live set, till a snapshot
  created timestamptz NOT NULL DEFAULT clock_timestamp(),
  UNIQUE (peer, watch, boot)
);

CREATE TABLE IF NOT EXISTS vulfix.matches (
  feed bigint NOT NULL REFERENCES vulfix.feeds ON DELETE CASCADE,
  path_bytes bytea NOT NULL,             -- the path as the host has it, byte for byte
  path text,                             -- the same, where it is UTF-8 (else NULL)
  rule_bytes bytea,                      -- NULL for a rule text too long to carry (toolong)
  rule text,
  rule_sha256 text,                      -- a toolong's: the rule text's digest and size
  rule_size bigint,
  seq bigint NOT NULL,
  time timestamptz,
  process jsonb,                         -- the writer, where the host could tell (fanotify)
  stored timestamptz NOT NULL DEFAULT clock_timestamp(),
  PRIMARY KEY (feed, path_bytes)
);

ALTER TABLE vulfix.matches ADD COLUMN IF NOT EXISTS file jsonb;  -- what the file was, as matched

-- A change record: the live match's file written, its attributes changed, another file in its
-- place; the set is as it was. One row a record (a record sent again is the same row).
CREATE TABLE IF NOT EXISTS vulfix.changes (
  feed bigint NOT NULL REFERENCES vulfix.feeds ON DELETE CASCADE,
  instance text NOT NULL,                -- the run that wrote it, and its seq there
  seq bigint NOT NULL,
  time timestamptz NOT NULL,
  path_bytes bytea NOT NULL,
  path text,
  reason text NOT NULL,                  -- modified, attributes, replaced, renamed, while stopped
  found text,                            -- with while stopped: how it differs from the baseline
  old_path text,                         -- with renamed: the live match whose file it is now
  file jsonb,                            -- what it is now, and was before
  before jsonb,
  process jsonb,                         -- who made it, where the host could tell (fanotify)
  stored timestamptz NOT NULL DEFAULT clock_timestamp(),
  PRIMARY KEY (feed, instance, seq)
);
CREATE INDEX IF NOT EXISTS changes_stored ON vulfix.changes (stored);

CREATE TABLE IF NOT EXISTS vulfix.withdrawn (
  feed bigint NOT NULL REFERENCES vulfix.feeds ON DELETE CASCADE,
  path_bytes bytea NOT NULL,
  seq bigint NOT NULL,
  PRIMARY KEY (feed, path_bytes)
);

CREATE TABLE IF NOT EXISTS vulfix.seen (
  feed bigint NOT NULL REFERENCES vulfix.feeds ON DELETE CASCADE,
  lo bigint NOT NULL,                    -- every seq from lo to hi was applied (or superseded)
  hi bigint NOT NULL,
  last_time timestamptz,                 -- the host's time of the range's last record
  stored timestamptz NOT NULL DEFAULT clock_timestamp(),  -- when that came
  PRIMARY KEY (feed, lo)
);

-- The last runs of each feed before its current one, with the last seq seen of each: a record
-- of one sent again after a fault is a copy; a record of a run never held is stale.
CREATE TABLE IF NOT EXISTS vulfix.runs (
  feed bigint NOT NULL REFERENCES vulfix.feeds ON DELETE CASCADE,
  instance text NOT NULL,
  last_seq bigint NOT NULL,
  ended timestamptz NOT NULL DEFAULT clock_timestamp(),
  PRIMARY KEY (feed, instance)
);

CREATE TABLE IF NOT EXISTS vulfix.rejected (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  peer text,                             -- who sent it (authenticated)
  machine text,                          -- what the envelope says, where it could be read
  boot text,
  unit text,
  error text NOT NULL,
  envelope text NOT NULL,                -- its first 4096 characters
  size integer NOT NULL,                 -- its whole size in bytes
  stored timestamptz NOT NULL DEFAULT clock_timestamp()
);
CREATE INDEX IF NOT EXISTS rejected_stored ON vulfix.rejected (stored);
ALTER TABLE vulfix.feeds ADD COLUMN IF NOT EXISTS generation_from text;
ALTER TABLE vulfix.feeds ADD COLUMN IF NOT EXISTS continued text;
ALTER TABLE vulfix.feeds ADD COLUMN IF NOT EXISTS snapshot_needed text;

-- The collector's rsyslog's own errors and warnings: a peer refused at its TLS handshake (an
-- unenrolled machine, a certificate no longer let in), a queue full or its disk, the database
-- away; kept as long as the rejected records.
CREATE TABLE IF NOT EXISTS vulfix.collector_log (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  severity text NOT NULL,
  message text NOT NULL,
  stored timestamptz NOT NULL DEFAULT clock_timestamp()
);

-- A path or rule of a record: the "path" (or "rule") field, or its bytes in "path_base64".
CREATE OR REPLACE FUNCTION vulfix.field_bytes(record jsonb, name text) RETURNS bytea
LANGUAGE sql IMMUTABLE SET search_path = vulfix, pg_temp AS $$
  SELECT coalesce(convert_to(record ->> name, 'UTF8'),
                  decode(record ->> (name || '_base64'), 'base64'))
$$;

-- The text form of a path or rule as vulfix-scan prints it: the control bytes (below 0x20 and
-- 0x7f) and the backslash escaped, \t \n \r \\ by name and the others as \xhh (lower case), a
-- C1 control (c2 80 to c2 9f) as \xc2\xhh; every other byte as it is.
CREATE OR REPLACE FUNCTION vulfix.text_form(raw bytea) RETURNS bytea
LANGUAGE plpgsql IMMUTABLE STRICT SET search_path = vulfix, pg_temp AS $$
DECLARE
  out bytea := '';
  n integer := length(raw);
  i integer := 0;
  run integer := 0;      -- where the bytes that stand as they are began
  c integer;
  d integer;
BEGIN
  WHILE i < n LOOP
    c := get_byte(raw, i);
    IF c = 194 AND i + 1 < n AND (get_byte(raw, i + 1) & 224) = 128 THEN
      d := get_byte(raw, i + 1);
      out := out || substring(raw FROM run + 1 FOR i - run)
                 || convert_to('\xc2\x' || lpad(to_hex(d), 2, '0'), 'UTF8');
      i := i + 2;
      run := i;
      CONTINUE;
    END IF;
    IF c < 32 OR c = 127 OR c = 92 THEN
      out := out || substring(raw FROM run + 1 FOR i - run)
                 || convert_to(CASE c WHEN 9 THEN '\t' WHEN 10 THEN '\n' WHEN 13 THEN '\r'
                                      WHEN 92 THEN '\\'
                                      ELSE '\x' || lpad(to_hex(c), 2, '0') END, 'UTF8');
      run := i + 1;
    END IF;
    i := i + 1;
  END LOOP;
  RETURN out || substring(raw FROM run + 1 FOR n - run);
END
$$;

-- The same, quickly for the text that needs no escape (most paths and rules).
CREATE OR REPLACE FUNCTION vulfix.text_form(plain text, raw bytea) RETURNS bytea
LANGUAGE sql IMMUTABLE SET search_path = vulfix, pg_temp AS $$
  SELECT CASE WHEN plain IS NOT NULL AND plain !~ '[\x01-\x1f\x7f\\\u0080-\u009f]'
              THEN convert_to(plain, 'UTF8') ELSE vulfix.text_form(raw) END
$$;

-- A feed's rows as its sync counts them: how many, the SHA-256 of their text records (PATH, a
-- tab, RULE, a newline; each escaped as text is) in the byte order of their paths, and how many
-- of them have no rule text to digest (toolong).
CREATE OR REPLACE FUNCTION vulfix.live_set(p_feed bigint, OUT live bigint, OUT sha256 text,
                                           OUT unverified bigint)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = vulfix, pg_temp AS $$
  SELECT count(*),
         encode(sha256(coalesce(string_agg(text_form(path, path_bytes) || '\x09'::bytea
                                           || text_form(rule, rule_bytes) || '\x0a'::bytea,
                                           ''::bytea ORDER BY path_bytes), '')), 'hex'),
         count(*) FILTER (WHERE rule_bytes IS NULL)
    FROM vulfix.matches WHERE feed = p_feed
$$;

-- A time of a record: RFC 3339 and nothing else ("yesterday", "now" and bare dates are not).
CREATE OR REPLACE FUNCTION vulfix.strict_time(p_text text) RETURNS timestamptz
LANGUAGE plpgsql IMMUTABLE SET search_path = vulfix, pg_temp AS $$
BEGIN
  IF p_text IS NULL OR p_text !~ ('^[0-9]{4}-[0-9]{2}-[0-9]{2}[Tt][0-9]{2}:[0-9]{2}:[0-9]{2}'
                                  '(\.[0-9]{1,9})?([Zz]|[+-][0-9]{2}:[0-9]{2})$') THEN
    RAISE EXCEPTION 'time %: not RFC 3339', coalesce(left(p_text, 64), 'missing');
  END IF;
  RETURN p_text::timestamptz;
END
$$;

-- A whole number of a record, at least `p_least`.
CREATE OR REPLACE FUNCTION vulfix.whole(r jsonb, p_name text, p_least bigint) RETURNS bigint
LANGUAGE plpgsql IMMUTABLE SET search_path = vulfix, pg_temp AS $$
DECLARE
  v text := r ->> p_name;
BEGIN
  IF jsonb_typeof(r -> p_name) IS DISTINCT FROM 'number' OR v !~ '^[0-9]{1,18}$'
     OR v::bigint < p_least THEN
    RAISE EXCEPTION '%: % is not a whole number of at least %', p_name,
      coalesce(left((r -> p_name)::text, 64), 'missing'), p_least;
  END IF;
  RETURN v::bigint;
END
$$;

-- Marks `p_seq` of a feed's current run seen: returns false when it was already. A record adds a
-- row of its own (a row updated by every record of a batch is a chain of versions each later
-- record walks); a sync joins the rows that touch into ranges (vulfix.join_seen()).
CREATE OR REPLACE FUNCTION vulfix.see(p_feed bigint, p_seq bigint, p_time timestamptz)
RETURNS boolean LANGUAGE plpgsql SET search_path = vulfix, pg_temp AS $$
BEGIN
  IF (SELECT hi FROM vulfix.seen WHERE feed = p_feed AND lo <= p_seq ORDER BY lo DESC LIMIT 1)
     >= p_seq THEN
    RETURN false;
  END IF;
  INSERT INTO vulfix.seen (feed, lo, hi, last_time) VALUES (p_feed, p_seq, p_seq, p_time);
  RETURN true;
END
$$;

-- Joins a feed's seen rows that touch (hi + 1 = the next lo) into one range each.
CREATE OR REPLACE FUNCTION vulfix.join_seen(p_feed bigint) RETURNS void
LANGUAGE sql SET search_path = vulfix, pg_temp AS $$
  WITH gone AS (
    DELETE FROM vulfix.seen WHERE feed = p_feed RETURNING lo, hi, last_time, stored
  ), starts AS (
    SELECT lo, hi, last_time, stored,
           CASE WHEN lo = lag(hi) OVER (ORDER BY lo) + 1 THEN 0 ELSE 1 END AS starts
      FROM gone
  ), numbered AS (
    SELECT lo, hi, last_time, stored, sum(starts) OVER (ORDER BY lo) AS range FROM starts
  )
  INSERT INTO vulfix.seen (feed, lo, hi, last_time, stored)
  SELECT p_feed, min(lo), max(hi), (array_agg(last_time ORDER BY hi DESC))[1], max(stored)
    FROM numbered GROUP BY range
$$;

-- Drops the rejected records and the feeds (with their rows) past the times vulfix.settings
-- keeps them for, as of `p_now`. A sync record runs it at most once every upkeep_every.
CREATE OR REPLACE FUNCTION vulfix.upkeep(p_now timestamptz DEFAULT clock_timestamp())
RETURNS void LANGUAGE plpgsql SET search_path = vulfix, pg_temp AS $$
BEGIN
  DELETE FROM vulfix.rejected
   WHERE stored < p_now - (SELECT value FROM vulfix.settings WHERE name = 'keep_rejected');
  DELETE FROM vulfix.collector_log
   WHERE stored < p_now - (SELECT value FROM vulfix.settings WHERE name = 'keep_rejected');
  DELETE FROM vulfix.changes
   WHERE stored < p_now - (SELECT value FROM vulfix.settings WHERE name = 'keep_changes');
  -- And the latest 10,000 of a feed at most: a host that rewrites its files without end keeps
  -- what it sent last.
  DELETE FROM vulfix.changes AS c
   USING (SELECT feed, stored, instance, seq,
                 row_number() OVER (PARTITION BY feed ORDER BY stored DESC, seq DESC) AS n
            FROM vulfix.changes) AS o
   WHERE o.n > 10000 AND c.feed = o.feed AND c.instance = o.instance AND c.seq = o.seq;
  DELETE FROM vulfix.feeds AS f
   WHERE greatest(f.created, f.sync_stored,
                  (SELECT max(stored) FROM vulfix.seen AS s WHERE s.feed = f.feed))
         < p_now - (SELECT value FROM vulfix.settings WHERE name = 'keep_gone');
  UPDATE vulfix.upkeep_done SET last = p_now;
END
$$;

-- A start of run `p_instance` (generation `p_generation`) of a peer's watch, in boot `p_boot`,
-- that continues run `p_continues`, whose live set it says is `p_live` paths of digest
-- `p_sha256`: where the feed of that watch (of any boot) holds that run as its current one, and
-- its rows are that set, the feed is the new run's from now on, in this boot, with those rows
-- (their seq 0: the new run's records are all later), and NULL is returned. Else why not; the
-- caller then starts the run as any other, with nothing held.
CREATE OR REPLACE FUNCTION vulfix.continue_run(p_peer text, p_watch text, p_boot text, e jsonb,
                                               p_instance text, p_generation bigint,
                                               p_continues text, p_live bigint, p_sha256 text)
RETURNS text LANGUAGE plpgsql SET search_path = vulfix, pg_temp AS $$
DECLARE
  c vulfix.feeds;
  v_held record;
  v_last bigint;
BEGIN
  SELECT * INTO c FROM vulfix.feeds
   WHERE peer = p_peer AND watch = p_watch AND instance = p_continues FOR UPDATE;
  IF NOT FOUND THEN
    RETURN format('continues run %s, which is not the run held', p_continues);
  END IF;
  IF p_generation <= c.generation THEN
    RETURN format('continues run %s of generation %s from generation %s, not a later one',
                  p_continues, c.generation, p_generation);
  END IF;
  IF c.boot <> p_boot AND EXISTS (SELECT FROM vulfix.feeds WHERE peer = p_peer
                                     AND watch = p_watch AND boot = p_boot) THEN
    RETURN format('continues run %s of boot %s, but boot %s has a feed of its own already',
                  p_continues, c.boot, p_boot);
  END IF;
  v_held := vulfix.live_set(c.feed);
  SELECT max(hi) INTO v_last FROM vulfix.seen WHERE feed = c.feed;
  -- Where a rule text did not come (toolong) the digest cannot be computed here: the run's
  -- last sync must have said it, agreed by count, and been followed by nothing but a stop.
  IF v_held.live <> p_live
     OR NOT (v_held.sha256 = p_sha256
             OR (v_held.unverified > 0 AND c.sync_agreed AND c.sync_sha256 = p_sha256
                 AND coalesce(v_last, 0) <= c.sync_seq + CASE WHEN c.stop_seq = c.sync_seq + 1
                                                             THEN 1 ELSE 0 END)) THEN
    RETURN format('continues run %s of %s live (sha256 %s), but %s live (sha256 %s) are held',
                  p_continues, p_live, p_sha256, v_held.live, v_held.sha256);
  END IF;
  IF c.boot <> p_boot THEN
    -- A reboot: the feed moves to the new boot; those of other boots that stopped end, as at
    -- a new boot's first record.
    DELETE FROM vulfix.feeds
     WHERE peer = p_peer AND watch = p_watch AND boot <> p_boot AND feed <> c.feed
       AND stop_seq IS NOT NULL;
  END IF;
  INSERT INTO vulfix.runs (feed, instance, last_seq)
  VALUES (c.feed, c.instance, coalesce(v_last, 0))
  ON CONFLICT (feed, instance) DO UPDATE SET last_seq = excluded.last_seq;
  DELETE FROM vulfix.runs
   WHERE feed = c.feed
     AND instance NOT IN (SELECT instance FROM vulfix.runs WHERE feed = c.feed
                           ORDER BY ended DESC LIMIT 16);
  DELETE FROM vulfix.seen WHERE feed = c.feed;
  DELETE FROM vulfix.withdrawn WHERE feed = c.feed;
  UPDATE vulfix.matches SET seq = 0 WHERE feed = c.feed AND seq <> 0;
  UPDATE vulfix.feeds
     SET boot = p_boot, hostname = coalesce(e ->> 'host', hostname), instance = p_instance,
         generation = p_generation, generation_from = NULL, started = NULL, rules = NULL,
         rules_sha256 = NULL, roots = NULL, snapshot = NULL, floor_seq = 0, sync_seq = NULL,
         sync_time = NULL, sync_live = NULL, sync_sha256 = NULL, sync_stored = NULL,
         sync_agreed = NULL, stop_seq = NULL, stop_time = NULL, stop_reason = NULL,
         stop_live = NULL, continued = NULL, snapshot_needed = NULL
   WHERE feed = c.feed;
  RETURN NULL;
END
$$;

-- Applies one record (`r`, the envelope's "record") that `p_peer` sent in the envelope `e`, or
-- raises the reason it cannot be. Returns 'applied'; 'repeated' for a record already applied
-- (sent again after a fault: nothing is lost, and it leaves no row); or 'stale: WHY' for one
-- older than what is held, which changes nothing but that its seq was seen.
CREATE OR REPLACE FUNCTION vulfix.apply(p_peer text, e jsonb, r jsonb)
RETURNS text LANGUAGE plpgsql SET search_path = vulfix, pg_temp AS $$
DECLARE
  v_machine text;
  v_watch text := e ->> 'unit';
  v_boot text := coalesce(e ->> 'boot', '');
  v_event text;
  v_instance text;
  v_generation bigint;
  v_seq bigint;
  v_time timestamptz;
  v_path bytea;
  v_held bigint;
  v_live record;
  v_continues text;         -- a start's: the run it continues
  v_kept boolean := false;  -- whether that run's rows were kept for it
  v_refused text;           -- else why not
  f vulfix.feeds;
BEGIN
  SELECT machine INTO v_machine FROM vulfix.enrolled WHERE peer = p_peer;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'peer %: not enrolled', p_peer;
  END IF;
  IF e ->> 'machine' IS DISTINCT FROM v_machine THEN
    RAISE EXCEPTION 'from machine %, but peer % is enrolled for machine %',
      coalesce(e ->> 'machine', '(none)'), p_peer, v_machine;
  END IF;
  -- Written by a watch the package ships, as the journal itself says (fields no client sets).
  IF v_watch IS NULL OR v_watch !~ '^vulfix-scan-(fs)?watch@[^/]+\.service$'
     OR e ->> 'exe' IS DISTINCT FROM '/usr/bin/vulfix-scan'
     OR coalesce(e ->> 'uid', '') !~ '^[0-9]{1,10}$'
     OR NOT ((e ->> 'uid')::bigint = 0 OR (e ->> 'uid')::bigint BETWEEN 61184 AND 65519) THEN
    RAISE EXCEPTION 'not written by a watch''s unit: unit %, program %, uid %',
      coalesce(nullif(v_watch, ''), '(none)'), coalesce(nullif(e ->> 'exe', ''), '(none)'),
      coalesce(nullif(e ->> 'uid', ''), '(none)');
  END IF;
  IF jsonb_typeof(r) IS DISTINCT FROM 'object' OR NOT r ? 'event' OR r ? 'log' THEN
    RAISE EXCEPTION 'not a record of the feed: no "event"';
  END IF;
  v_event := r ->> 'event';
  IF v_event IS NULL
     OR v_event NOT IN ('start', 'snapshot', 'match', 'clear', 'change', 'toolong', 'sync',
                        'stop') THEN
    RAISE EXCEPTION 'event %: not one of the feed''s', coalesce(left((r -> 'event')::text, 64), 'null');
  END IF;
  IF r ? 'machine' AND r ->> 'machine' IS DISTINCT FROM v_machine THEN
    RAISE EXCEPTION 'the record claims machine %, but peer % is enrolled for machine %',
      left(r ->> 'machine', 64), p_peer, v_machine;
  END IF;
  v_instance := r ->> 'instance';
  IF v_instance IS NULL OR v_instance !~ '^[0-9a-f]{32}$' THEN
    RAISE EXCEPTION 'instance %: not 32 hex digits', coalesce(left((r -> 'instance')::text, 64), 'missing');
  END IF;
  v_generation := vulfix.whole(r, 'generation', 0);
  v_seq := vulfix.whole(r, 'seq', CASE WHEN v_event = 'start' THEN 0 ELSE 1 END);
  IF v_event = 'start' AND v_seq <> 0 THEN
    RAISE EXCEPTION 'seq %: a start is 0', v_seq;
  END IF;
  v_time := vulfix.strict_time(r ->> 'time');

  -- A start that continues a run (the feed's guide, "Continuing a run"): that run's rows are
  -- kept for it only where they are the live set it names, else it starts from nothing held
  -- and the feed needs a snapshot. A start already held is a copy, below.
  IF v_event = 'start' AND r ? 'continues' THEN
    v_continues := r ->> 'continues';
    IF v_continues IS NULL OR v_continues !~ '^[0-9a-f]{32}$' THEN
      RAISE EXCEPTION 'continues %: not 32 hex digits', left((r -> 'continues')::text, 64);
    END IF;
    IF coalesce(r ->> 'continues_sha256', '') !~ '^[0-9a-f]{64}$' THEN
      RAISE EXCEPTION 'continues_sha256 %: not 64 hex digits',
        coalesce(left((r -> 'continues_sha256')::text, 80), 'missing');
    END IF;
    PERFORM vulfix.whole(r, 'continues_live', 0);
    IF NOT EXISTS (SELECT FROM vulfix.feeds WHERE peer = p_peer AND watch = v_watch
                      AND boot = v_boot AND instance = v_instance) THEN
      v_refused := vulfix.continue_run(p_peer, v_watch, v_boot, e, v_instance, v_generation,
                                       v_continues, vulfix.whole(r, 'continues_live', 0),
                                       r ->> 'continues_sha256');
      v_kept := v_refused IS NULL;
    END IF;
  END IF;

  -- The feed: this peer's watch in this boot. A new boot's first record ends the feeds of the
  -- boots before it that stopped; one that did not (killed, or a clone's) stays beside it, and
  -- vulfix.conflicts shows both.
  SELECT * INTO f FROM vulfix.feeds WHERE peer = p_peer AND watch = v_watch AND boot = v_boot
     FOR UPDATE;
  IF NOT FOUND THEN
    DELETE FROM vulfix.feeds
     WHERE peer = p_peer AND watch = v_watch AND boot <> v_boot AND stop_seq IS NOT NULL;
    INSERT INTO vulfix.feeds (peer, watch, boot, machine, hostname, instance, generation)
    VALUES (p_peer, v_watch, v_boot, v_machine, e ->> 'host', v_instance, v_generation)
    RETURNING * INTO f;
  ELSIF f.instance <> v_instance THEN
    -- Another run: newer when its generation is higher, or, between runs that count no
    -- generation (0: the host keeps none), when it is a start later than the current run's.
    IF v_generation > f.generation
       OR (v_generation = f.generation AND v_event = 'start'
           AND (f.started IS NULL OR v_time >= f.started)) THEN
      DELETE FROM vulfix.matches WHERE feed = f.feed;
      DELETE FROM vulfix.withdrawn WHERE feed = f.feed;
      WITH old AS (DELETE FROM vulfix.seen WHERE feed = f.feed RETURNING hi)
      INSERT INTO vulfix.runs (feed, instance, last_seq)
      SELECT f.feed, f.instance, coalesce(max(hi), 0) FROM old
      ON CONFLICT (feed, instance) DO UPDATE SET last_seq = excluded.last_seq;
      DELETE FROM vulfix.runs
       WHERE feed = f.feed
         AND instance NOT IN (SELECT instance FROM vulfix.runs WHERE feed = f.feed
                               ORDER BY ended DESC LIMIT 16);
      UPDATE vulfix.feeds
         SET hostname = coalesce(e ->> 'host', hostname), instance = v_instance,
             generation = v_generation, generation_from = NULL, started = NULL, rules = NULL,
             rules_sha256 = NULL,
             roots = NULL, snapshot = NULL, floor_seq = 0, sync_seq = NULL, sync_time = NULL,
             sync_live = NULL, sync_sha256 = NULL, sync_stored = NULL, sync_agreed = NULL,
             stop_seq = NULL, stop_time = NULL, stop_reason = NULL, stop_live = NULL,
             continued = NULL, snapshot_needed = NULL
       WHERE feed = f.feed
       RETURNING * INTO f;
    ELSIF EXISTS (SELECT FROM vulfix.runs
                   WHERE feed = f.feed AND instance = v_instance AND last_seq >= v_seq) THEN
      RETURN 'repeated';
    ELSE
      RETURN format('stale: run %s (generation %s) is older than run %s (generation %s) held',
                    v_instance, v_generation, f.instance, f.generation);
    END IF;
  END IF;

  IF v_event = 'start' THEN
    IF f.started IS NOT NULL THEN
      RETURN 'repeated';
    END IF;
    IF r ? 'generation_from' AND r ->> 'generation_from' IS DISTINCT FROM 'count'
       AND r ->> 'generation_from' IS DISTINCT FROM 'clock' THEN
      RAISE EXCEPTION 'generation_from %: not count or clock',
        left((r -> 'generation_from')::text, 64);
    END IF;
    UPDATE vulfix.feeds
       SET hostname = coalesce(e ->> 'host', hostname), started = v_time,
           generation_from = r ->> 'generation_from',
           rules = vulfix.whole(r, 'rules', 0), rules_sha256 = r ->> 'sha256',
           roots = coalesce(r -> 'roots', r -> 'roots_base64'),
           snapshot = (r ->> 'snapshot')::boolean,
           continued = CASE WHEN v_kept THEN v_continues END, snapshot_needed = v_refused
     WHERE feed = f.feed;
    RETURN 'applied';
  END IF;
  IF v_seq < f.floor_seq THEN
    RETURN 'repeated';  -- a record the last snapshot sent again, or a late one it made good
  END IF;
  IF NOT vulfix.see(f.feed, v_seq, v_time) THEN
    RETURN 'repeated';
  END IF;

  -- The feed's row is written at a start, a snapshot, a sync and a stop only: a row updated by
  -- every record of a batch is a chain of versions each later record of the batch walks.
  IF v_event = 'snapshot' THEN
    -- The whole live set follows (SIGUSR2): what the run sent before it is dropped, as at a
    -- start; a record after it that came first stays. What came before it, or never came, is
    -- made good by it: seen, so that no gap shows below it.
    UPDATE vulfix.feeds SET floor_seq = greatest(floor_seq, v_seq), snapshot_needed = NULL
     WHERE feed = f.feed;
    DELETE FROM vulfix.matches WHERE feed = f.feed AND seq < v_seq;
    DELETE FROM vulfix.withdrawn WHERE feed = f.feed AND seq < v_seq;
    SELECT max(hi) INTO v_held FROM vulfix.seen WHERE feed = f.feed AND lo <= v_seq;
    DELETE FROM vulfix.seen WHERE feed = f.feed AND lo <= v_seq;
    INSERT INTO vulfix.seen (feed, lo, hi, last_time) VALUES (f.feed, 1, v_held, v_time);
    RETURN 'applied';
  END IF;
  IF v_event = 'sync' THEN
    IF f.sync_seq IS NULL OR f.sync_seq < v_seq THEN
      v_live := vulfix.live_set(f.feed);
      UPDATE vulfix.feeds
         SET sync_seq = v_seq, sync_time = v_time, sync_live = vulfix.whole(r, 'live', 0),
             sync_sha256 = r ->> 'sha256', sync_stored = clock_timestamp(),
             sync_agreed = v_live.live = vulfix.whole(r, 'live', 0)
                           AND (v_live.unverified > 0 OR v_live.sha256 = r ->> 'sha256')
       WHERE feed = f.feed;
    END IF;
    PERFORM vulfix.join_seen(f.feed);
    -- A clear below the first gap can meet no older record of its path any more.
    DELETE FROM vulfix.withdrawn AS w
     WHERE w.feed = f.feed
       AND w.seq <= (SELECT hi FROM vulfix.seen WHERE feed = f.feed AND lo = 1);
    -- Not waited for: another loader's transaction doing it is as good.
    IF (SELECT last FROM vulfix.upkeep_done)
       < clock_timestamp() - (SELECT value FROM vulfix.settings WHERE name = 'upkeep_every') THEN
      PERFORM FROM vulfix.upkeep_done FOR UPDATE SKIP LOCKED;
      IF FOUND THEN
        PERFORM vulfix.upkeep();
      END IF;
    END IF;
    RETURN 'applied';
  END IF;
  IF v_event = 'stop' THEN
    UPDATE vulfix.feeds
       SET stop_seq = v_seq, stop_time = v_time, stop_reason = left(r ->> 'reason', 64),
           stop_live = vulfix.whole(r, 'live', 0)
     WHERE feed = f.feed;
    PERFORM vulfix.join_seen(f.feed);
    RETURN 'applied';
  END IF;

  v_path := vulfix.field_bytes(r, 'path');
  IF v_path IS NULL THEN
    RAISE EXCEPTION '% without "path" or "path_base64"', v_event;
  END IF;
  IF v_event = 'change' THEN
    -- What became of a live match's file: history, which no later record of the path makes
    -- stale, and which changes no row of the set.
    IF coalesce(r ->> 'reason', '') !~ '^[a-z ]{1,32}$' THEN
      RAISE EXCEPTION 'change without a "reason"';
    END IF;
    INSERT INTO vulfix.changes (feed, instance, seq, time, path_bytes, path, reason, found,
                                old_path, file, before, process)
    VALUES (f.feed, v_instance, v_seq, v_time, v_path, r ->> 'path', r ->> 'reason',
            left(r ->> 'found', 32), r ->> 'old_path',
            CASE WHEN jsonb_typeof(r -> 'file') = 'object' THEN r -> 'file' END,
            CASE WHEN jsonb_typeof(r -> 'before') = 'object' THEN r -> 'before' END,
            CASE WHEN jsonb_typeof(r -> 'process') = 'object' THEN r -> 'process' END)
    ON CONFLICT DO NOTHING;
    RETURN 'applied';
  END IF;
  -- What the path holds now, matched or withdrawn, and by which seq.
  SELECT max(seq) INTO v_held FROM (
    SELECT seq FROM vulfix.matches WHERE feed = f.feed AND path_bytes = v_path
    UNION ALL
    SELECT seq FROM vulfix.withdrawn WHERE feed = f.feed AND path_bytes = v_path) AS held;
  IF v_seq <= coalesce(v_held, 0) THEN
    RETURN format('stale: seq %s of the path is older than seq %s held for it', v_seq, v_held);
  END IF;
  IF v_event = 'clear' THEN
    DELETE FROM vulfix.matches WHERE feed = f.feed AND path_bytes = v_path;
    -- Kept only while an older record of the path may still come: while a gap is below it.
    IF NOT EXISTS (SELECT FROM vulfix.seen WHERE feed = f.feed AND lo = 1 AND hi >= v_seq) THEN
      INSERT INTO vulfix.withdrawn (feed, path_bytes, seq) VALUES (f.feed, v_path, v_seq)
      ON CONFLICT (feed, path_bytes) DO UPDATE SET seq = excluded.seq;
    END IF;
    RETURN 'applied';
  END IF;
  DELETE FROM vulfix.withdrawn WHERE feed = f.feed AND path_bytes = v_path;
  IF v_event = 'match' THEN
    IF vulfix.field_bytes(r, 'rule') IS NULL THEN
      RAISE EXCEPTION 'match without "rule" or "rule_base64"';
    END IF;
    INSERT INTO vulfix.matches (feed, path_bytes, path, rule_bytes, rule, seq, time, process, file)
    VALUES (f.feed, v_path, r ->> 'path', vulfix.field_bytes(r, 'rule'), r ->> 'rule', v_seq,
            v_time, r -> 'process', CASE WHEN jsonb_typeof(r -> 'file') = 'object' THEN r -> 'file' END)
    ON CONFLICT (feed, path_bytes) DO UPDATE
       SET path = excluded.path, rule_bytes = excluded.rule_bytes, rule = excluded.rule,
           rule_sha256 = NULL, rule_size = NULL, seq = excluded.seq, time = excluded.time,
           process = excluded.process, file = excluded.file, stored = clock_timestamp();
  ELSE  -- toolong: the path matches, its rule text did not come
    IF coalesce(r ->> 'rule_sha256', '') !~ '^[0-9a-f]{64}$' THEN
      RAISE EXCEPTION 'toolong without a "rule_sha256" of 64 hex digits';
    END IF;
    INSERT INTO vulfix.matches (feed, path_bytes, path, rule_sha256, rule_size, seq, time)
    VALUES (f.feed, v_path, r ->> 'path', r ->> 'rule_sha256', vulfix.whole(r, 'rule_size', 0),
            v_seq, v_time)
    ON CONFLICT (feed, path_bytes) DO UPDATE
       SET path = excluded.path, rule_bytes = NULL, rule = NULL,
           rule_sha256 = excluded.rule_sha256, rule_size = excluded.rule_size,
           seq = excluded.seq, time = excluded.time, process = NULL, file = NULL,
           stored = clock_timestamp();
  END IF;
  RETURN 'applied';
END
$$;

-- A JSON text, or NULL where it is none.
CREATE OR REPLACE FUNCTION vulfix.json_or_null(p_text text) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE SET search_path = vulfix, pg_temp AS $$
BEGIN
  RETURN p_text::jsonb;
EXCEPTION WHEN others THEN
  RETURN NULL;
END
$$;

-- One record as the collector's rsyslog hands it over: `p_envelope` as `p_peer` sent it (see the
-- head of this file). What cannot be applied is kept in vulfix.rejected with the reason, the
-- envelope's first 4096 characters and its size, and never fails the batch it came in. Returns
-- 'applied', 'repeated' or 'rejected'. The one function vulfix_ingest may call.
CREATE OR REPLACE FUNCTION vulfix.ingest(p_peer text, p_envelope text) RETURNS text
LANGUAGE plpgsql SECURITY DEFINER SET search_path = vulfix, pg_temp AS $$
DECLARE
  v_part text := 'the envelope';  -- what was being read when it failed
  e jsonb;
  r jsonb;
  v_done text;
BEGIN
  BEGIN
    e := p_envelope::jsonb;
    IF jsonb_typeof(e) IS DISTINCT FROM 'object' OR jsonb_typeof(e -> 'record') IS DISTINCT FROM 'string' THEN
      RAISE EXCEPTION 'no "record" in it';
    END IF;
    v_part := 'the record';
    r := (e ->> 'record')::jsonb;
    v_part := NULL;
    v_done := vulfix.apply(p_peer, e, r);
    IF v_done LIKE 'stale:%' THEN
      INSERT INTO vulfix.rejected (peer, machine, boot, unit, error, envelope, size)
      VALUES (p_peer, left(e ->> 'machine', 64), left(e ->> 'boot', 64), left(e ->> 'unit', 256),
              v_done, left(p_envelope, 4096), octet_length(p_envelope));
      v_done := 'rejected';
    END IF;
  EXCEPTION
  WHEN transaction_rollback OR query_canceled OR insufficient_resources
       OR operator_intervention OR connection_exception THEN
    RAISE;  -- a fault of the database, not of the record: the caller tries it again
  WHEN others THEN
    e := vulfix.json_or_null(p_envelope);
    IF jsonb_typeof(e) IS DISTINCT FROM 'object' THEN
      e := NULL;  -- a number or a list has no fields to keep
    END IF;
    INSERT INTO vulfix.rejected (peer, machine, boot, unit, error, envelope, size)
    VALUES (p_peer, left(e ->> 'machine', 64), left(e ->> 'boot', 64), left(e ->> 'unit', 256),
            coalesce(v_part || ': ', '') || SQLERRM, left(p_envelope, 4096),
            octet_length(p_envelope));
    v_done := 'rejected';
  END;
  RETURN v_done;
END
$$;

-- The feed applied in batches: a loader (vulfix-fleet-load) stages the records of one peer by
-- COPY into the session's vulfix_staged (vulfix.stage() makes it), and vulfix.load() applies
-- them with the same rules as vulfix.ingest() record by record, and the same rows at the end
-- (tests/fleet/test_store.py holds the two equal on seeded feeds), in a few statements a batch:
--
--   the records of a watch, in the order they came, are cut into segments: a start, a
--   snapshot, a sync or a stop, and any record that is not plainly well formed, is a segment
--   of its own, applied by vulfix.ingest(); a run of matches, clears and toolongs of one boot
--   and run between them is one segment, applied by vulfix.apply_segment() at once.
--
-- A batch whose records the statements cannot read (a text that is not JSON, a time out of
-- range) is cut in halves, each tried again, down to a few records, which go one by one: a
-- malformed record costs a few statements, and is rejected as vulfix.ingest() rejects it. A
-- fault of the database (a deadlock, a failover) fails the whole load, which the loader tries
-- again: nothing of it was committed.

-- The session's staging table, where the loader's role may only insert (COPY).
CREATE OR REPLACE FUNCTION vulfix.stage() RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = vulfix, pg_temp AS $$
BEGIN
  IF to_regclass('pg_temp.vulfix_staged') IS NULL THEN
    CREATE TEMP TABLE vulfix_staged (
      n bigint GENERATED ALWAYS AS IDENTITY,
      envelope text NOT NULL
    );
    CREATE TEMP TABLE vulfix_parsed (
      n bigint NOT NULL,
      envelope text NOT NULL,
      e jsonb,
      r jsonb,
      watch text,
      boot text,
      instance text,
      generation bigint,
      seq bigint,
      event text,
      time timestamptz,
      path bytea,
      plain boolean NOT NULL,  -- a match, clear or toolong of plain form
      segment bigint
    );
    CREATE INDEX ON pg_temp.vulfix_parsed (segment);
    CREATE INDEX ON pg_temp.vulfix_parsed (n);
    CREATE TEMP TABLE vulfix_segment (
      n bigint NOT NULL,
      seq bigint NOT NULL,
      event text NOT NULL,
      path bytea NOT NULL,
      time timestamptz,
      held bigint NOT NULL,    -- what its path held when it came
      applied boolean,         -- newer than that
      last boolean,            -- the last applied of its path
      withdraws boolean        -- a clear kept in withdrawn
    );
    EXECUTE format('GRANT INSERT ON pg_temp.vulfix_staged TO %I', session_user);
  END IF;
  TRUNCATE pg_temp.vulfix_staged RESTART IDENTITY;
END
$$;

-- The staged records of rows p_lo to p_hi, read into pg_temp.vulfix_parsed and cut into
-- segments; raises where a record cannot be read.
CREATE OR REPLACE FUNCTION vulfix.parse_staged(p_machine text, p_lo bigint, p_hi bigint)
RETURNS void LANGUAGE plpgsql SET search_path = vulfix, pg_temp AS $$
BEGIN
  TRUNCATE pg_temp.vulfix_parsed;
  INSERT INTO pg_temp.vulfix_parsed (n, envelope, e, r, watch, boot, instance, generation, seq,
                                     event, time, path, plain, segment)
  WITH staged AS MATERIALIZED (
    SELECT n, envelope, envelope::jsonb AS e FROM pg_temp.vulfix_staged
     WHERE n BETWEEN p_lo AND p_hi
  ), records AS MATERIALIZED (
    SELECT n, envelope, e, CASE WHEN jsonb_typeof(e -> 'record') = 'string'
                                THEN (e ->> 'record')::jsonb END AS r
      FROM staged
  ), checked AS MATERIALIZED (
    -- (Each step once a record: an expression of a step inlined is computed at each use.)
    -- What vulfix.apply() checks of a record before it looks at what is held, as it checks
    -- it: a match, clear or toolong that passes it all is plain; any other record goes through
    -- vulfix.ingest().
    SELECT n, envelope, e, r,
           coalesce(jsonb_typeof(e) = 'object' AND jsonb_typeof(r) = 'object'
             AND e ->> 'machine' = p_machine
             AND e ->> 'unit' ~ '^vulfix-scan-(fs)?watch@[^/]+\.service$'
             AND e ->> 'exe' = '/usr/bin/vulfix-scan'
             AND CASE WHEN e ->> 'uid' ~ '^[0-9]{1,10}$'
                      THEN (e ->> 'uid')::bigint = 0
                           OR (e ->> 'uid')::bigint BETWEEN 61184 AND 65519 END
             AND NOT r ? 'log' AND r ->> 'event' IN ('match', 'clear', 'toolong')
             AND (NOT r ? 'machine' OR r ->> 'machine' = p_machine)
             AND r ->> 'instance' ~ '^[0-9a-f]{32}$'
             AND jsonb_typeof(r -> 'generation') = 'number'
             AND r ->> 'generation' ~ '^[0-9]{1,18}$'
             AND jsonb_typeof(r -> 'seq') = 'number' AND r ->> 'seq' ~ '^[0-9]{1,18}$'
             AND CASE WHEN r ->> 'seq' ~ '^[0-9]{1,18}$' THEN (r ->> 'seq')::bigint >= 1 END
             AND r ->> 'time' ~ ('^[0-9]{4}-[0-9]{2}-[0-9]{2}[Tt][0-9]{2}:[0-9]{2}:[0-9]{2}'
                                 '(\.[0-9]{1,9})?([Zz]|[+-][0-9]{2}:[0-9]{2})$')
             AND CASE r ->> 'event'
                   WHEN 'match' THEN coalesce(convert_to(r ->> 'rule', 'UTF8'), decode(r ->> 'rule_base64', 'base64')) IS NOT NULL
                   WHEN 'toolong' THEN coalesce(r ->> 'rule_sha256', '') ~ '^[0-9a-f]{64}$'
                                       AND jsonb_typeof(r -> 'rule_size') = 'number'
                                       AND r ->> 'rule_size' ~ '^[0-9]{1,18}$'
                   ELSE true END
             AND coalesce(convert_to(r ->> 'path', 'UTF8'), decode(r ->> 'path_base64', 'base64')) IS NOT NULL, false) AS plain
      FROM records
  ), fields AS (
    SELECT n, envelope, e, r, e ->> 'unit' AS watch, coalesce(e ->> 'boot', '') AS boot,
           r ->> 'instance' AS instance,
           CASE WHEN plain THEN (r ->> 'generation')::bigint END AS generation,
           CASE WHEN plain THEN (r ->> 'seq')::bigint END AS seq, r ->> 'event' AS event,
           CASE WHEN plain THEN (r ->> 'time')::timestamptz END AS time,
           CASE WHEN plain THEN coalesce(convert_to(r ->> 'path', 'UTF8'), decode(r ->> 'path_base64', 'base64')) END AS path, plain
      FROM checked
  ), cuts AS (
    -- A segment: by watch, in the order the records came; a new one at each record that is
    -- not plain, after each, and where the boot, the run or its generation changes.
    SELECT *, CASE WHEN NOT plain
                        OR lag(plain) OVER w IS NOT TRUE
                        OR boot IS DISTINCT FROM lag(boot) OVER w
                        OR instance IS DISTINCT FROM lag(instance) OVER w
                        OR generation IS DISTINCT FROM lag(generation) OVER w
                   THEN 1 ELSE 0 END AS cut
      FROM fields
    WINDOW w AS (PARTITION BY watch ORDER BY n)
  )
  SELECT n, envelope, e, r, watch, boot, instance, generation, seq, event, time, path, plain,
         sum(cut) OVER (ORDER BY watch, n)
    FROM cuts;
END
$$;

-- Applies the plain records of one segment (rows p_from to p_to of pg_temp.vulfix_parsed, in
-- that order: one watch, boot, run and generation) as vulfix.apply() would, one after another.
CREATE OR REPLACE FUNCTION vulfix.apply_segment(p_peer text, p_segment bigint)
RETURNS void LANGUAGE plpgsql SET search_path = vulfix, pg_temp AS $$
DECLARE
  s record;
  f vulfix.feeds;
  v_next bigint;
  v_covered bigint;  -- every seq up to this was seen before the segment (its range from 1)
BEGIN
  SELECT min(n) AS first, max(n) AS last, min(watch) AS watch, min(boot) AS boot,
         min(instance) AS instance, min(generation) AS generation, min(seq) AS lo,
         max(seq) AS hi
    INTO s FROM pg_temp.vulfix_parsed WHERE segment = p_segment;
  v_next := s.first;
  -- Until the feed holds this run, or an older one is held: the records one by one (the first
  -- of a feed makes it; the first of a later run replaces the one held).
  LOOP
    SELECT * INTO f FROM vulfix.feeds
     WHERE peer = p_peer AND watch = s.watch AND boot = s.boot FOR UPDATE;
    EXIT WHEN FOUND AND (f.instance = s.instance OR s.generation <= f.generation);
    PERFORM vulfix.ingest(p_peer, envelope) FROM pg_temp.vulfix_parsed WHERE n = v_next;
    SELECT min(n) INTO v_next FROM pg_temp.vulfix_parsed
     WHERE segment = p_segment AND n > v_next;
    IF v_next IS NULL THEN
      RETURN;
    END IF;
  END LOOP;

  IF f.instance <> s.instance THEN
    -- A run older than the one held: copies of what it sent before (its last seq kept in
    -- vulfix.runs), or stale.
    INSERT INTO vulfix.rejected (peer, machine, boot, unit, error, envelope, size)
    SELECT p_peer, left(e ->> 'machine', 64), left(e ->> 'boot', 64), left(e ->> 'unit', 256),
           format('stale: run %s (generation %s) is older than run %s (generation %s) held',
                  instance, generation, f.instance, f.generation),
           left(envelope, 4096), octet_length(envelope)
      FROM pg_temp.vulfix_parsed AS p
     WHERE segment = p_segment AND n >= v_next
       AND NOT EXISTS (SELECT FROM vulfix.runs AS o WHERE o.feed = f.feed
                          AND o.instance = p.instance AND o.last_seq >= p.seq)
     ORDER BY n;
    RETURN;
  END IF;

  SELECT hi INTO v_covered FROM vulfix.seen WHERE feed = f.feed AND lo = 1;
  TRUNCATE pg_temp.vulfix_segment;
  -- Each record not a copy (below the snapshot's floor, seen before, or once more in the
  -- segment): what its path held when it came, from the rows and the records before it.
  INSERT INTO pg_temp.vulfix_segment (n, seq, event, path, time, held, applied, last,
                                      withdraws)
  -- The feed's seen rows about the segment's seqs read once (asked of the index for each
  -- record, each lookup walked past the rows of the ranges merged since the table was last
  -- vacuumed): the single seqs each record since the last sync left, looked up by hash, and
  -- the few longer ranges. The ranges never overlap, so a seq is seen where one of them holds
  -- it.
  WITH points AS MATERIALIZED (SELECT lo FROM vulfix.seen WHERE feed = f.feed AND hi = lo
                                  AND lo BETWEEN s.lo AND s.hi),
       spans AS MATERIALIZED (SELECT lo, hi FROM vulfix.seen WHERE feed = f.feed AND hi > lo
                                 AND lo <= s.hi AND hi >= s.lo)
  SELECT n, seq, event, path, time, held, applied,
         -- Of each path, the last record applied says what it holds; a clear is kept in
         -- withdrawn while a gap is below it, as vulfix.apply() keeps it.
         applied AND n = max(n) FILTER (WHERE applied) OVER (PARTITION BY path),
         applied AND event = 'clear' AND NOT (seq = 1 OR coalesce(v_covered >= seq, false))
    FROM (SELECT *, seq > held AS applied FROM (
  SELECT n, seq, event, path, time,
         greatest(coalesce((SELECT max(h.seq) FROM (
                              SELECT m.seq FROM vulfix.matches AS m
                               WHERE m.feed = f.feed AND m.path_bytes = a.path
                              UNION ALL
                              SELECT w.seq FROM vulfix.withdrawn AS w
                               WHERE w.feed = f.feed AND w.path_bytes = a.path) AS h), 0),
                  coalesce(max(seq) OVER (PARTITION BY path ORDER BY n
                                          ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING), 0))
           AS held
    FROM (SELECT p.*, row_number() OVER (PARTITION BY p.seq ORDER BY p.n) AS copy
            FROM pg_temp.vulfix_parsed AS p
           WHERE p.segment = p_segment AND p.n >= v_next AND p.seq >= f.floor_seq
             AND p.seq NOT IN (SELECT lo FROM points)
             AND NOT EXISTS (SELECT FROM spans AS x WHERE p.seq BETWEEN x.lo AND x.hi)) AS a
   WHERE copy = 1) AS h) AS g;
  INSERT INTO vulfix.seen (feed, lo, hi, last_time)
  SELECT f.feed, seq, seq, time FROM pg_temp.vulfix_segment;
  INSERT INTO vulfix.rejected (peer, machine, boot, unit, error, envelope, size)
  SELECT p_peer, left(e ->> 'machine', 64), left(e ->> 'boot', 64), left(e ->> 'unit', 256),
         format('stale: seq %s of the path is older than seq %s held for it', g.seq, held),
         left(envelope, 4096), octet_length(envelope)
    FROM pg_temp.vulfix_segment AS g JOIN pg_temp.vulfix_parsed USING (n)
   WHERE NOT applied ORDER BY n;
  DELETE FROM vulfix.matches AS m
   USING pg_temp.vulfix_segment AS g
   WHERE g.last AND g.event = 'clear' AND m.feed = f.feed AND m.path_bytes = g.path;
  -- withdrawn: dropped by a match after the path's last clear that withdraws; else that clear's.
  DELETE FROM vulfix.withdrawn AS w
   USING (SELECT path FROM pg_temp.vulfix_segment WHERE applied AND event <> 'clear'
          GROUP BY path) AS g
   WHERE w.feed = f.feed AND w.path_bytes = g.path;
  INSERT INTO vulfix.withdrawn (feed, path_bytes, seq)
  SELECT f.feed, g.path, (array_agg(g.seq ORDER BY g.n DESC))[1]
    FROM pg_temp.vulfix_segment AS g
   WHERE g.applied AND g.withdraws
     AND g.n > coalesce((SELECT max(k.n) FROM pg_temp.vulfix_segment AS k
                          WHERE k.applied AND k.path = g.path AND k.event <> 'clear'), 0)
   GROUP BY g.path
  ON CONFLICT (feed, path_bytes) DO UPDATE SET seq = excluded.seq;
  INSERT INTO vulfix.matches (feed, path_bytes, path, rule_bytes, rule, rule_sha256, rule_size,
                              seq, time, process, file)
  SELECT f.feed, g.path, r ->> 'path',
         CASE WHEN g.event = 'match' THEN coalesce(convert_to(r ->> 'rule', 'UTF8'), decode(r ->> 'rule_base64', 'base64')) END,
         CASE WHEN g.event = 'match' THEN r ->> 'rule' END,
         CASE WHEN g.event = 'toolong' THEN r ->> 'rule_sha256' END,
         CASE WHEN g.event = 'toolong' THEN (r ->> 'rule_size')::bigint END,
         g.seq, g.time, CASE WHEN g.event = 'match' THEN r -> 'process' END,
         CASE WHEN g.event = 'match' AND jsonb_typeof(r -> 'file') = 'object' THEN r -> 'file' END
    FROM pg_temp.vulfix_segment AS g JOIN pg_temp.vulfix_parsed USING (n)
   WHERE g.last AND g.event <> 'clear'
  ON CONFLICT (feed, path_bytes) DO UPDATE
     SET path = excluded.path, rule_bytes = excluded.rule_bytes, rule = excluded.rule,
         rule_sha256 = excluded.rule_sha256, rule_size = excluded.rule_size, seq = excluded.seq,
         time = excluded.time, process = excluded.process, file = excluded.file,
         stored = clock_timestamp();
END
$$;

-- Applies staged rows p_lo to p_hi of `p_peer`, in order; where they cannot be read as a
-- batch, in halves, and a few at the end one by one.
CREATE OR REPLACE FUNCTION vulfix.load_rows(p_peer text, p_machine text, p_lo bigint,
                                            p_hi bigint)
RETURNS void LANGUAGE plpgsql SET search_path = vulfix, pg_temp AS $$
DECLARE
  v_segment bigint;
  v_plain boolean;
  v_envelope text;
BEGIN
  IF p_hi < p_lo THEN
    RETURN;
  END IF;
  IF p_hi - p_lo < 8 OR p_machine IS NULL THEN
    PERFORM vulfix.ingest(p_peer, envelope) FROM pg_temp.vulfix_staged
      WHERE n BETWEEN p_lo AND p_hi ORDER BY n;
    RETURN;
  END IF;
  BEGIN
    PERFORM vulfix.parse_staged(p_machine, p_lo, p_hi);
    FOR v_segment, v_plain, v_envelope IN
        SELECT segment, bool_and(plain), min(envelope)
          FROM pg_temp.vulfix_parsed GROUP BY segment ORDER BY segment LOOP
      IF v_plain THEN
        PERFORM vulfix.apply_segment(p_peer, v_segment);
      ELSE
        PERFORM vulfix.ingest(p_peer, v_envelope);
      END IF;
    END LOOP;
  EXCEPTION WHEN data_exception OR raise_exception THEN
    PERFORM vulfix.load_rows(p_peer, p_machine, p_lo, (p_lo + p_hi) / 2);
    PERFORM vulfix.load_rows(p_peer, p_machine, (p_lo + p_hi) / 2 + 1, p_hi);
  END;
END
$$;

-- What a loader committed of each file it reads: how far (bytes), in the transaction that
-- applied what came before that. `file` is the loader's name for it (its collector, peer and
-- file), `inode` tells a file made again under the same name from the one that was.
CREATE TABLE IF NOT EXISTS vulfix.loaded (
  file text PRIMARY KEY,
  inode bigint NOT NULL,
  "offset" bigint NOT NULL,
  stored timestamptz NOT NULL DEFAULT clock_timestamp()
);

-- Applies what the loader staged (vulfix.stage(), then COPY vulfix_staged (envelope)) as sent
-- by `p_peer`, and notes that `p_file` (of inode `p_inode`) is applied up to `p_offset`, in the
-- caller's transaction. Returns how many records were staged. The peers of one transaction in
-- the order of their names, so that two loaders wait for each other, never in a circle.
CREATE OR REPLACE FUNCTION vulfix.load(p_peer text, p_file text, p_inode bigint,
                                       p_offset bigint)
RETURNS bigint LANGUAGE plpgsql SECURITY DEFINER SET search_path = vulfix, pg_temp AS $$
DECLARE
  v_machine text;
  v_lo bigint;
  v_hi bigint;
BEGIN
  -- One peer's records by one loader at a time: a host that sends to two collectors is applied
  -- in turns.
  PERFORM pg_advisory_xact_lock(hashtext('vulfix.load'), hashtext(p_peer));
  SELECT machine INTO v_machine FROM vulfix.enrolled WHERE peer = p_peer;
  SELECT min(n), max(n) INTO v_lo, v_hi FROM pg_temp.vulfix_staged;
  PERFORM vulfix.load_rows(p_peer, v_machine, v_lo, v_hi);
  IF p_file IS NOT NULL THEN
    INSERT INTO vulfix.loaded (file, inode, "offset") VALUES (p_file, p_inode, p_offset)
    ON CONFLICT (file) DO UPDATE
       SET inode = excluded.inode, "offset" = excluded."offset", stored = clock_timestamp();
  END IF;
  TRUNCATE pg_temp.vulfix_staged RESTART IDENTITY;
  RETURN coalesce(v_hi - v_lo + 1, 0);
END
$$;

-- Where a loader is in `p_file`: the inode and offset it committed, or none.
CREATE OR REPLACE FUNCTION vulfix.loaded_at(p_file text, OUT inode bigint, OUT "offset" bigint)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = vulfix, pg_temp AS $$
  SELECT inode, "offset" FROM vulfix.loaded WHERE file = p_file
$$;

-- A file the loader has applied whole and removes: its row goes first (a file read again from
-- its start is copies, which are dropped; one skipped would be lost).
CREATE OR REPLACE FUNCTION vulfix.unload(p_file text) RETURNS void
LANGUAGE sql SECURITY DEFINER SET search_path = vulfix, pg_temp AS $$
  DELETE FROM vulfix.loaded WHERE file = p_file
$$;

-- A message of the collector's rsyslog about itself (its severity and text), as it calls it.
CREATE OR REPLACE FUNCTION vulfix.collector_said(p_severity text, p_message text) RETURNS void
LANGUAGE sql SECURITY DEFINER SET search_path = vulfix, pg_temp AS $$
  INSERT INTO vulfix.collector_log (severity, message)
  VALUES (left(p_severity, 16), left(p_message, 4096))
$$;

DROP VIEW IF EXISTS vulfix.out_of_step, vulfix.collector_faults, vulfix.gaps, vulfix.digests, vulfix.health,
  vulfix.conflicts, vulfix.recent_changes;

-- Each feed's digest of the matches held for it, computed as its sync computes its own (see
-- vulfix.live_set()). In step: the last sync is the run's last record applied, and says the
-- same count and digest (the count alone where a rule text did not come: `unverified`).
CREATE VIEW vulfix.digests AS
SELECT f.feed, f.peer, f.machine, f.boot, f.watch, f.hostname, f.instance, f.generation,
       coalesce(s.last_seq, 0) AS last_seq, f.sync_seq, f.sync_time, f.sync_live, f.sync_sha256,
       l.live, l.sha256, l.unverified,
       (f.sync_seq = s.last_seq AND f.sync_live = l.live
        AND (l.unverified > 0 OR f.sync_sha256 = l.sha256)) AS in_step
  FROM vulfix.feeds AS f
  CROSS JOIN LATERAL vulfix.live_set(f.feed) AS l
  LEFT JOIN LATERAL (SELECT max(hi) AS last_seq FROM vulfix.seen WHERE feed = f.feed) AS s
    ON true;

-- The feeds whose matches held here are not what their last sync says, or which sent records
-- since that sync (their next one will tell).
CREATE VIEW vulfix.out_of_step AS
SELECT feed, peer, machine, watch, hostname, last_seq, sync_seq, sync_live, live, sync_sha256,
       sha256
  FROM vulfix.digests WHERE in_step IS NOT TRUE;

-- The seq missing in each feed's current run (from 1, or from its last snapshot, to the highest
-- applied), as ranges: missing_from to missing_to.
CREATE VIEW vulfix.gaps AS
SELECT f.feed, f.peer, f.machine, f.watch, f.instance, g.missing_from, g.missing_to
  FROM vulfix.feeds AS f
  JOIN LATERAL (
    SELECT previous + 1 AS missing_from, lo - 1 AS missing_to
      FROM (SELECT lo, lag(hi, 1, 0::bigint) OVER (ORDER BY lo) AS previous
              FROM vulfix.seen WHERE feed = f.feed) AS r
     WHERE lo > previous + 1) AS g ON true;

-- Each feed as it stands now: how long since its last record and its last sync came, its last
-- stop, and its state: 'stale' (no sync for twice the sync_interval setting: a watch that
-- stopped, a unit left failed, a host down or cut off), 'needs_snapshot' (a start continued a
-- run whose rows here were not its live set: the rows held are part of it only, till a
-- snapshot; snapshot_needed says why), 'out_of_step' (its last sync did not
-- agree with the rows held), 'behind' (records came since its last sync, which agreed: a busy
-- host, whose next sync will tell), 'in_step' (its last sync agreed and nothing came since).
CREATE VIEW vulfix.health AS
SELECT f.feed, f.peer, f.machine, f.hostname, f.watch, f.boot, f.instance, f.generation,
       f.generation_from, greatest(f.sync_stored, s.stored, f.created) AS last_stored,
       clock_timestamp() - greatest(f.sync_stored, s.stored, f.created) AS record_age,
       clock_timestamp() - f.sync_stored AS sync_age,
       f.stop_time, f.stop_reason, coalesce(s.last_seq, 0) AS last_seq, f.sync_seq,
       CASE
         WHEN coalesce(f.sync_stored, f.created) < clock_timestamp() - 2 * i.value THEN 'stale'
         WHEN f.snapshot_needed IS NOT NULL THEN 'needs_snapshot'
         WHEN f.sync_seq IS NULL THEN 'behind'
         WHEN f.sync_agreed IS NOT TRUE THEN 'out_of_step'
         WHEN coalesce(s.last_seq, 0) > f.sync_seq
              AND NOT coalesce(f.stop_seq = s.last_seq AND f.stop_seq = f.sync_seq + 1, false)
         THEN 'behind'
         ELSE 'in_step'
       END AS state,
       f.continued, f.snapshot_needed
  FROM vulfix.feeds AS f
  CROSS JOIN (SELECT value FROM vulfix.settings WHERE name = 'sync_interval') AS i
  LEFT JOIN LATERAL (SELECT max(hi) AS last_seq, max(stored) AS stored
                       FROM vulfix.seen WHERE feed = f.feed) AS s ON true;

-- What tells apart feeds that claim one machine: 'machine', one machine id sent by several
-- peers (a cloned image enrolled again, keeping its /etc/machine-id), or enrolled for several;
-- 'boots', one peer's watch sending from several boots at once (a cloned image that kept its
-- key too), or a boot that ended without its stop record. Each feed (or enrolment) is one row.
CREATE VIEW vulfix.conflicts AS
SELECT 'machine' AS kind, f.machine, f.peer, f.watch, f.boot, f.hostname, f.feed,
       h.last_stored, f.stop_time
  FROM vulfix.feeds AS f JOIN vulfix.health AS h USING (feed)
 WHERE f.machine IN (SELECT machine FROM vulfix.feeds GROUP BY machine
                      HAVING count(DISTINCT peer) > 1)
UNION ALL
SELECT 'machine', e.machine, e.peer, NULL, NULL, NULL, NULL, e.enrolled, NULL
  FROM vulfix.enrolled AS e
 WHERE e.machine IN (SELECT machine FROM vulfix.enrolled GROUP BY machine HAVING count(*) > 1)
   AND NOT EXISTS (SELECT FROM vulfix.feeds WHERE peer = e.peer)
UNION ALL
SELECT 'boots', f.machine, f.peer, f.watch, f.boot, f.hostname, f.feed, h.last_stored,
       f.stop_time
  FROM vulfix.feeds AS f JOIN vulfix.health AS h USING (feed)
 WHERE (f.peer, f.watch) IN (SELECT peer, watch FROM vulfix.feeds GROUP BY peer, watch
                              HAVING count(*) > 1);

-- What became of the live matches' files, host by host, the latest first: each change record
-- kept, with who made it where the host could tell.
CREATE VIEW vulfix.recent_changes AS
SELECT f.peer, f.hostname, f.watch, c.time, c.path, encode(c.path_bytes, 'base64') AS path_base64,
       c.reason, c.found, c.old_path, c.file, c.before, c.process, c.stored
  FROM vulfix.changes AS c JOIN vulfix.feeds AS f USING (feed)
 ORDER BY c.time DESC, c.seq DESC;

-- What the collector's rsyslog said of its faults, the latest first.
CREATE VIEW vulfix.collector_faults AS
SELECT stored, severity, message FROM vulfix.collector_log ORDER BY id DESC;

-- Least rights: nothing for anyone but the two roles; vulfix_ingest may call vulfix.ingest()
-- and the loader's functions, which write as this file's owner (and insert into its session's
-- staging table, which vulfix.stage() makes for it), and vulfix_read the views.
REVOKE ALL ON SCHEMA vulfix FROM PUBLIC;
REVOKE ALL ON ALL TABLES IN SCHEMA vulfix FROM PUBLIC, vulfix_ingest, vulfix_read;
REVOKE ALL ON ALL FUNCTIONS IN SCHEMA vulfix FROM PUBLIC, vulfix_ingest, vulfix_read;
GRANT USAGE ON SCHEMA vulfix TO vulfix_ingest, vulfix_read;
GRANT EXECUTE ON FUNCTION vulfix.ingest(text, text), vulfix.collector_said(text, text),
  vulfix.stage(), vulfix.load(text, text, bigint, bigint), vulfix.loaded_at(text),
  vulfix.unload(text) TO vulfix_ingest;
GRANT SELECT ON vulfix.digests, vulfix.out_of_step, vulfix.gaps, vulfix.health,
  vulfix.conflicts, vulfix.collector_faults, vulfix.recent_changes TO vulfix_read;
GRANT EXECUTE ON FUNCTION vulfix.live_set(bigint), vulfix.text_form(bytea),
  vulfix.text_form(text, bytea) TO vulfix_read;
