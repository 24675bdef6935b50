-- The fleet's store of every host's matches, fed by rsyslog (vulfix-fleet.conf) with one call of
-- vulfix.ingest() per record of vulfix-scan's feed. A feed is a host (its machine id) and the
-- watch on it (its service unit, as a host may run several).
--
--   vulfix.hosts      one row a feed: its current run (instance, generation), its last start and
--                     its last sync, as the host sent them
--   vulfix.matches    one row a feed and path: the match in force
--   vulfix.withdrawn  the paths of a host's current run whose match was withdrawn, with the seq
--                     that withdrew it, so that a late match of theirs is known for old
--   vulfix.records    each record applied (host, instance, seq): a record repeated is dropped
--   vulfix.digests    each host's digest of its matches as a sync computes it, and whether the
--                     host is in step (vulfix.out_of_step: those that are not)
--   vulfix.gaps       the seq missing in each run, which a record lost on its way leaves
--   vulfix.rejected   a record that could not be applied, and why
--
-- The order of records is told by the records themselves: a run (instance) is newer than
-- another of its host if its generation is higher (the generation counts up at each start on a
-- host), and within a run a record is newer than another if its seq is. A record of a run older
-- than the host's current one, or one older than what a path holds, changes nothing. Run again,
-- this file leaves what is there as it is.

CREATE SCHEMA IF NOT EXISTS vulfix;

CREATE TABLE IF NOT EXISTS vulfix.hosts (
  host text NOT NULL,                    -- the machine id
  watch text NOT NULL,                   -- the service unit ('' for a feed outside one)
  hostname text,
  instance text NOT NULL,                -- the current run
  generation bigint NOT NULL,
  started timestamptz,                   -- its start record: when, the rules, the roots
  rules integer,
  rules_sha256 text,
  roots jsonb,
  snapshot boolean,
  floor_seq bigint NOT NULL DEFAULT 0,   -- its last snapshot's: a match or clear before it is old
  sync_seq bigint,                       -- its last sync
  sync_time timestamptz,
  sync_live bigint,
  sync_sha256 text,
  updated timestamptz NOT NULL DEFAULT clock_timestamp(),
  PRIMARY KEY (host, watch)
);

CREATE TABLE IF NOT EXISTS vulfix.matches (
  host text NOT NULL,
  watch text NOT NULL,
  path_bytes bytea NOT NULL,             -- the path as the host has it, byte for byte
  path text,                             -- the same, where it is UTF-8 (else NULL)
  rule_bytes bytea NOT NULL,
  rule text,
  seq bigint NOT NULL,
  time timestamptz,
  process jsonb,                         -- the writer, where the host could tell (fanotify)
  stored timestamptz NOT NULL DEFAULT clock_timestamp(),
  PRIMARY KEY (host, watch, path_bytes),
  FOREIGN KEY (host, watch) REFERENCES vulfix.hosts ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS vulfix.withdrawn (
  host text NOT NULL,
  watch text NOT NULL,
  path_bytes bytea NOT NULL,
  seq bigint NOT NULL,
  time timestamptz,
  PRIMARY KEY (host, watch, path_bytes),
  FOREIGN KEY (host, watch) REFERENCES vulfix.hosts ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS vulfix.records (
  host text NOT NULL,
  watch text NOT NULL,
  instance text NOT NULL,
  generation bigint NOT NULL,
  seq bigint NOT NULL,                   -- 0 for a start, which has none
  event text NOT NULL,
  time timestamptz,
  stored timestamptz NOT NULL DEFAULT clock_timestamp(),
  PRIMARY KEY (host, watch, instance, seq)
);

CREATE TABLE IF NOT EXISTS vulfix.rejected (
  record text NOT NULL,
  machine text,
  unit text,
  error text NOT NULL,
  stored timestamptz NOT NULL DEFAULT clock_timestamp()
);

-- A path or rule of a record: the "path" (or "rule") field, or its bytes in "path_base64".
CREATE OR REPLACE FUNCTION vulfix.field_bytes(record jsonb, name text) RETURNS bytea
LANGUAGE sql IMMUTABLE AS $$
  SELECT coalesce(convert_to(record ->> name, 'UTF8'),
                  decode(record ->> (name || '_base64'), 'base64'))
$$;

-- The text form of a path or rule as vulfix-scan prints it: the control bytes (below 0x20 and
-- 0x7f) and the backslash escaped, \t \n \r \\ by name and the others as \xhh (lower case), a
-- C1 control (c2 80 to c2 9f) as \xc2\xhh; every other byte as it is.
CREATE OR REPLACE FUNCTION vulfix.text_form(raw bytea) RETURNS bytea
LANGUAGE plpgsql IMMUTABLE STRICT AS $$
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
LANGUAGE sql IMMUTABLE AS $$
  SELECT CASE WHEN plain IS NOT NULL AND plain !~ '[\x01-\x1f\x7f\\\u0080-\u009f]'
              THEN convert_to(plain, 'UTF8') ELSE vulfix.text_form(raw) END
$$;

-- Makes `instance` (of `generation`) the host's current run when it is newer than the one held,
-- dropping what the older run left: returns whether records of `instance` apply.
CREATE OR REPLACE FUNCTION vulfix.enter_run(p_host text, p_watch text, p_hostname text, p_instance text,
                                            p_generation bigint, p_is_start boolean,
                                            p_time timestamptz)
RETURNS boolean LANGUAGE plpgsql AS $$
DECLARE
  current vulfix.hosts;
BEGIN
  SELECT * INTO current FROM vulfix.hosts WHERE host = p_host AND watch = p_watch FOR UPDATE;
  IF NOT FOUND THEN
    INSERT INTO vulfix.hosts (host, watch, hostname, instance, generation)
    VALUES (p_host, p_watch, p_hostname, p_instance, p_generation);
    RETURN true;
  END IF;
  IF current.instance = p_instance THEN
    RETURN true;
  END IF;
  -- Another run: newer when its generation is higher, or, between runs that count no generation
  -- (0: the host keeps none), when it is a start later than the current run's.
  IF p_generation > current.generation
     OR (p_generation = current.generation AND p_is_start
         AND (current.started IS NULL OR p_time >= current.started)) THEN
    DELETE FROM vulfix.matches WHERE host = p_host AND watch = p_watch;
    DELETE FROM vulfix.withdrawn WHERE host = p_host AND watch = p_watch;
    UPDATE vulfix.hosts
       SET hostname = coalesce(p_hostname, hostname), instance = p_instance,
           generation = p_generation, started = NULL, rules = NULL, rules_sha256 = NULL,
           roots = NULL, snapshot = NULL, floor_seq = 0, sync_seq = NULL, sync_time = NULL,
           sync_live = NULL, sync_sha256 = NULL, updated = clock_timestamp()
     WHERE host = p_host AND watch = p_watch;
    RETURN true;
  END IF;
  RETURN false;
END
$$;

-- Applies one record of the feed (its JSON text). `journal_machine` and `journal_host` are the
-- journal's _MACHINE_ID and _HOSTNAME of its entry, for records that do not carry "machine" and
-- "host", and `journal_unit` its _SYSTEMD_UNIT, the watch. A log line, or any object without "event", is left alone. Returns what was done:
-- 'applied', 'stale' (older than what is held), 'repeated' or 'ignored'.
CREATE OR REPLACE FUNCTION vulfix.apply(text_record text, journal_machine text,
                                        journal_host text, journal_unit text)
RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  r jsonb;
  v_event text;
  v_host text;
  v_hostname text;
  v_watch text := coalesce(journal_unit, '');
  v_instance text;
  v_generation bigint;
  v_seq bigint;
  v_time timestamptz;
  v_path bytea;
  v_rule bytea;
  v_held bigint;
BEGIN
  BEGIN
    r := text_record::jsonb;
  EXCEPTION WHEN others THEN
    RETURN 'ignored';
  END;
  IF jsonb_typeof(r) <> 'object' OR NOT r ? 'event' OR r ? 'level' OR r ? 'log' THEN
    RETURN 'ignored';
  END IF;
  v_event := r ->> 'event';
  v_host := coalesce(r ->> 'machine', nullif(journal_machine, ''), r ->> 'host',
                     nullif(journal_host, ''));
  v_hostname := coalesce(r ->> 'host', nullif(journal_host, ''));
  v_instance := r ->> 'instance';
  v_generation := coalesce((r ->> 'generation')::bigint, 0);
  v_seq := coalesce((r ->> 'seq')::bigint, 0);
  v_time := (r ->> 'time')::timestamptz;
  IF v_host IS NULL OR v_event NOT IN ('start', 'snapshot', 'match', 'clear', 'sync') THEN
    RETURN 'ignored';
  END IF;
  IF v_instance IS NULL THEN
    -- A feed that names its run on its start only: the records after it belong to the run the
    -- host is in.
    IF v_event = 'start' THEN
      RETURN 'ignored';
    END IF;
    SELECT instance, generation INTO v_instance, v_generation FROM vulfix.hosts
     WHERE host = v_host AND watch = v_watch;
    IF v_instance IS NULL THEN
      RETURN 'stale';
    END IF;
  END IF;

  IF NOT vulfix.enter_run(v_host, v_watch, v_hostname, v_instance, v_generation, v_event = 'start',
                          v_time) THEN
    RETURN 'stale';
  END IF;
  INSERT INTO vulfix.records (host, watch, instance, generation, seq, event, time)
  VALUES (v_host, v_watch, v_instance, v_generation, v_seq, v_event, v_time)
  ON CONFLICT DO NOTHING;
  IF NOT FOUND THEN
    RETURN 'repeated';
  END IF;

  IF v_event = 'start' THEN
    UPDATE vulfix.hosts
       SET hostname = coalesce(v_hostname, hostname), started = v_time,
           rules = (r ->> 'rules')::integer, rules_sha256 = r ->> 'sha256', roots = r -> 'roots',
           snapshot = (r ->> 'snapshot')::boolean, updated = clock_timestamp()
     WHERE host = v_host AND watch = v_watch;
    RETURN 'applied';
  END IF;

  -- The host's row is written at a start, a snapshot and a sync only: a row updated by every
  -- record of a batch is a chain of versions each later record of the batch walks.
  IF v_event = 'snapshot' THEN
    -- The whole live set follows (SIGUSR2): what the run sent before it is dropped, as at a
    -- start; a record after it that came first stays.
    UPDATE vulfix.hosts SET floor_seq = greatest(floor_seq, v_seq)
     WHERE host = v_host AND watch = v_watch;
    DELETE FROM vulfix.matches WHERE host = v_host AND watch = v_watch AND seq < v_seq;
    DELETE FROM vulfix.withdrawn WHERE host = v_host AND watch = v_watch AND seq < v_seq;
    RETURN 'applied';
  END IF;
  IF v_event = 'sync' THEN
    UPDATE vulfix.hosts
       SET sync_seq = v_seq, sync_time = v_time, sync_live = (r ->> 'live')::bigint,
           sync_sha256 = r ->> 'sha256'
     WHERE host = v_host AND watch = v_watch AND (sync_seq IS NULL OR sync_seq < v_seq);
    RETURN 'applied';
  END IF;

  v_path := vulfix.field_bytes(r, 'path');
  IF v_path IS NULL THEN
    RETURN 'ignored';
  END IF;
  -- What the path holds now, matched or withdrawn, and by which seq.
  SELECT greatest(max(seq), 0) INTO v_held FROM (
    SELECT seq FROM vulfix.matches WHERE host = v_host AND watch = v_watch AND path_bytes = v_path
    UNION ALL
    SELECT seq FROM vulfix.withdrawn WHERE host = v_host AND watch = v_watch AND path_bytes = v_path) AS held;
  IF v_seq <= coalesce(v_held, 0)
     OR v_seq < (SELECT floor_seq FROM vulfix.hosts WHERE host = v_host AND watch = v_watch) THEN
    RETURN 'stale';
  END IF;
  IF v_event = 'match' THEN
    v_rule := vulfix.field_bytes(r, 'rule');
    DELETE FROM vulfix.withdrawn WHERE host = v_host AND watch = v_watch AND path_bytes = v_path;
    INSERT INTO vulfix.matches (host, watch, path_bytes, path, rule_bytes, rule, seq, time,
                                process)
    VALUES (v_host, v_watch, v_path, r ->> 'path', v_rule, r ->> 'rule', v_seq, v_time, r -> 'process')
    ON CONFLICT (host, watch, path_bytes) DO UPDATE
       SET path = excluded.path, rule_bytes = excluded.rule_bytes, rule = excluded.rule,
           seq = excluded.seq, time = excluded.time, process = excluded.process,
           stored = clock_timestamp();
  ELSE
    DELETE FROM vulfix.matches WHERE host = v_host AND watch = v_watch AND path_bytes = v_path;
    INSERT INTO vulfix.withdrawn (host, watch, path_bytes, seq, time)
    VALUES (v_host, v_watch, v_path, v_seq, v_time)
    ON CONFLICT (host, watch, path_bytes) DO UPDATE SET seq = excluded.seq, time = excluded.time;
  END IF;
  RETURN 'applied';
END
$$;

-- vulfix.apply() as rsyslog calls it: a record that fails (a field of the wrong type) is kept
-- in vulfix.rejected with the error, never lost without a trace and never failing the batch it
-- came in.
CREATE OR REPLACE FUNCTION vulfix.ingest(text_record text, journal_machine text DEFAULT NULL,
                                         journal_host text DEFAULT NULL,
                                         journal_unit text DEFAULT NULL)
RETURNS text LANGUAGE plpgsql AS $$
BEGIN
  RETURN vulfix.apply(text_record, journal_machine, journal_host, journal_unit);
EXCEPTION WHEN others THEN
  INSERT INTO vulfix.rejected (record, machine, unit, error)
  VALUES (text_record, journal_machine, journal_unit, SQLERRM);
  RETURN 'rejected';
END
$$;

-- Each host's digest of the matches held for it, computed as its sync computes its own: the
-- SHA-256 of the text records (PATH, a tab, RULE, a newline; each escaped as text is) in the
-- byte order of their paths. In step: the last sync is the run's last record applied, and says
-- the same count and digest.
DROP VIEW IF EXISTS vulfix.out_of_step, vulfix.gaps, vulfix.digests;
CREATE VIEW vulfix.digests AS
SELECT h.host, h.watch, h.hostname, h.instance, h.generation, coalesce(r.last_seq, 0) AS last_seq,
       h.sync_seq,
       h.sync_time, h.sync_live, h.sync_sha256, coalesce(m.live, 0) AS live,
       encode(sha256(coalesce(m.text_records, '')), 'hex') AS sha256,
       (h.sync_seq = r.last_seq AND h.sync_live = coalesce(m.live, 0)
        AND h.sync_sha256 = encode(sha256(coalesce(m.text_records, '')), 'hex')) AS in_step
  FROM vulfix.hosts AS h
  LEFT JOIN LATERAL (
    SELECT count(*) AS live,
           string_agg(vulfix.text_form(path, path_bytes) || '\x09'::bytea
                      || vulfix.text_form(rule, rule_bytes) || '\x0a'::bytea,
                      ''::bytea ORDER BY path_bytes, rule_bytes) AS text_records
      FROM vulfix.matches WHERE host = h.host AND watch = h.watch) AS m ON true
  LEFT JOIN LATERAL (
    SELECT max(seq) AS last_seq FROM vulfix.records
     WHERE host = h.host AND watch = h.watch AND instance = h.instance) AS r ON true;

-- The hosts whose matches held here are not what their last sync says, or which sent records
-- since that sync (their next one will tell).
CREATE VIEW vulfix.out_of_step AS
SELECT host, watch, hostname, last_seq, sync_seq, sync_live, live, sync_sha256, sha256
  FROM vulfix.digests WHERE in_step IS NOT TRUE;

-- The seq missing in each run held (its records from 1 to the highest applied, without gaps),
-- as ranges: missing_from to missing_to.
CREATE VIEW vulfix.gaps AS
SELECT host, watch, instance, previous + 1 AS missing_from, seq - 1 AS missing_to
  FROM (SELECT host, watch, instance, seq,
               lag(seq, 1, 0::bigint) OVER (PARTITION BY host, watch, instance ORDER BY seq)
                 AS previous
          FROM vulfix.records WHERE seq > 0) AS r
 WHERE seq > previous + 1;
