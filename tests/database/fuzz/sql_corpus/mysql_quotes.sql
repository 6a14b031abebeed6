SELECT 1 AS `\`, 2 INTO OUTFILE '/tmp/f' -- `
VALUES (1) INTO OUTFILE '/tmp/f'; (VALUES (1)) INTO DUMPFILE '/tmp/g'
SELECT 1--1, "\"" -- x
SELECT 1 /* /* */ INTO OUTFILE 'f' /* */ /*!99999 /* a */ b */ c
